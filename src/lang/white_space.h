// White space as Unicode defines it (White_Space), for texts that users and
// configuration files write.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// `text` without the white space at both ends; a byte that is not UTF-8 is
// never white space.
std::string_view trim_white_space(std::string_view text);

// The words of `text` separated by runs of white space.
std::vector<std::string> split_white_space(std::string_view text);

}  // namespace qv
