// UTF-8 <-> UTF-16 for the `wstr` type (16-bit units, whatever the
// platform's wchar_t is).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// A byte that does not start a well-formed UTF-8 sequence becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
// None when the units hold an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view units);

}  // namespace qv
