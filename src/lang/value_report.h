// Display text bounded for error reports.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lang/value.h"

namespace qv {

// At most kMaxReportedValueBytes of a value's display text; a longer text is
// cut there (never inside a UTF-8 character) and ends with kReportCutMark.
// Building stops at the cut, so a value whose text would be huge (a graph
// that shares its parts is shown once per path) is reported at once.
inline constexpr std::size_t kMaxReportedValueBytes = 65536;
inline constexpr std::string_view kReportCutMark = " ... (cut at 65536 bytes)";
std::string value_report_text(const Value& v);

}  // namespace qv
