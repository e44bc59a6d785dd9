/*
 * Checks text for well-formed UTF-8 with ICU's U8_NEXT, which advances the index and yields a
 * negative code point at an ill-formed sequence. One function gives a quick yes or no; another
 * walks again from the start to locate the first fault, which the last one puts into words.
 */
#include "lang/utf8_valid.h"

#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

namespace qv {

bool utf8_is_valid(std::string_view text) noexcept {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::int64_t length = static_cast<std::int64_t>(text.size());
    std::int64_t i = 0;
    while (i < length) {
        // Whole files pass through here: skip ASCII a word at a time.
        if (length - i >= 16) {
            std::uint64_t a, b;
            std::memcpy(&a, s + i, 8);
            std::memcpy(&b, s + i + 8, 8);
            // A byte below 0x80 has its top bit clear, so a zero result proves all 16 bytes ASCII,
            // whatever the machine's byte order. One 0xC3 among them leaves a bit set and sends
            // this position to the slower steps below.
            if (((a | b) & 0x8080808080808080ull) == 0) {
                i += 16;
                continue;
            }
        }
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::optional<Utf8Fault> utf8_first_fault(std::string_view text) noexcept {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::int64_t length = static_cast<std::int64_t>(text.size());
    std::int64_t i = 0;
    while (i < length) {
        // U8_NEXT moves i, so the start is kept for the offset and length.
        const std::int64_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c >= 0) continue;
        Utf8Fault fault;
        fault.offset = static_cast<std::size_t>(start);
        fault.length = static_cast<std::size_t>(i - start);
        // The bytes read so far were a valid beginning that the end cut short.
        const std::int64_t trails = U8_COUNT_TRAIL_BYTES(s[start]);
        // For a text ending in E2 82, the lead byte calls for 2 trail bytes and i - start is 2, so
        // it is incomplete. A final FF calls for none and is plainly invalid.
        fault.incomplete = i == length && trails > 0 && i - start <= trails;
        return fault;
    }
    return std::nullopt;
}

std::string utf8_fault_text(const Utf8Fault& fault) {
    if (fault.incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(fault.offset);
    return "invalid utf-8 sequence of " + std::to_string(fault.length) + " bytes from index " +
           std::to_string(fault.offset);
}

}  // namespace qv
