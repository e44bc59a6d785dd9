// Whether bytes are well-formed UTF-8: no overlong forms, surrogates or code
// points past U+10FFFF. Shared by the string methods and the byte and file
// modules, which all refuse text that is not.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

bool utf8_is_valid(std::string_view text) noexcept;

// The first ill-formed sequence: where it starts and how many of its bytes
// belong to it; `incomplete` when the text ends inside a sequence.
struct Utf8Fault {
    std::size_t offset = 0;
    std::size_t length = 0;
    bool incomplete = false;
};
std::optional<Utf8Fault> utf8_first_fault(std::string_view text) noexcept;
// "invalid utf-8 sequence of 1 bytes from index 3", or "incomplete utf-8
// byte sequence from index 3".
std::string utf8_fault_text(const Utf8Fault& fault);

}  // namespace qv
