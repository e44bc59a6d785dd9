// Whether bytes are well-formed UTF-8: no overlong forms, surrogates or code
// points past U+10FFFF. Shared by the string methods and the byte and file
// modules, which all refuse text that is not.
#pragma once

#include <string_view>

namespace qv {

bool utf8_is_valid(std::string_view text) noexcept;

}  // namespace qv
