/*
 * Makes a configured name usable as a folder name and reads the wall clock as a millisecond stamp.
 */
#include "app/state/profile_name.h"

#include <chrono>

namespace qv {

std::string sanitize_profile_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Unsigned, so that bytes from 0x80 up do not compare as negative and fall under the
        // control test below.
        const auto b = static_cast<unsigned char>(name[i]);
        // C1 controls (U+0080 to U+009F) are the two bytes C2 80 to C2 9F.
        if (b == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
            out += '_';
            // The second byte is skipped too, so a two-byte control gives one "_".
            ++i;
            continue;
        }
        switch (b) {
            case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
                out += '_';
                continue;
            default: break;
        }
        out += b < 32 || b == 127 ? '_' : static_cast<char>(b);
    }
    // Trimming runs after the replacement, and only at the ends: " a:b. " becomes " a_b. " and
    // then "a_b", while "..." becomes "app".
    const auto trimmed = [](char c) { return c == ' ' || c == '.'; };
    std::size_t begin = 0, end = out.size();
    while (begin < end && trimmed(out[begin])) ++begin;
    while (end > begin && trimmed(out[end - 1])) --end;
    out = out.substr(begin, end - begin);
    return out.empty() ? "app" : out;
}

std::uint64_t now_unix_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

}  // namespace qv
