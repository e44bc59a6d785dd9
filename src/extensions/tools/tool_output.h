// Reports of the extension tools: lines on standard output, in order with
// everything else the program writes there.
#pragma once

#include <string_view>

#include "platform/styled_output.h"

namespace qv {

inline void tool_print(std::string_view text) { StyledStream::standard_output().write(text); }
inline void tool_print_line(std::string_view text) { StyledStream::standard_output().write_line(text); }

}  // namespace qv
