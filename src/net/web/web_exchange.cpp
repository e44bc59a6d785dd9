/*
 * Implements the header rules that requests and responses share, and closes a response's file with
 * its last holder. WebHeaders is an ordered list searched from the front, and its lookups and
 * edits all match names through web_header_name_equals, so spelling in another case finds the same
 * line. The validators only judge text; what to do with a bad line is left to the caller.
 */
#include "net/web/web_exchange.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "lang/ascii_case.h"

namespace qv {

bool web_header_name_equals(std::string_view a, std::string_view b) noexcept {
    return ascii_equals_ignoring_case(a, b);
}

bool web_header_name_valid(std::string_view name) noexcept {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61. Bytes from 128 up
        // stay above 'z' and are refused.
        const bool alnum = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
            return false;
    }
    return true;
}

std::string web_lower_case(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

bool web_header_value_valid(std::string_view value) noexcept {
    const auto control = [](unsigned char c) { return (c < 32 && c != '\t') || c == 127; };
    // Eight bytes at a time: a word with no byte below 32 and none equal to
    // 127 is valid as it is; one with such a byte (a tab, mostly) is looked
    // at byte by byte. Every response's header values pass here.
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighs = 0x8080808080808080u;
    std::size_t i = 0;
    for (; i + 8 <= value.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, value.data() + i, 8);
        // Subtracting 32 from a tab (9) leaves 0xE9, whose high bit marks it, while 'A' leaves
        // 0x21; `& ~word` drops bytes that were already 128 or more. A borrow can mark a harmless
        // neighbour, which is why a marked word is rechecked and not refused outright.
        const std::uint64_t below_32 = (word - kOnes * 32) & ~word & kHighs;
        const std::uint64_t is_127 = ((word ^ (kOnes * 127)) - kOnes) & ~(word ^ (kOnes * 127)) & kHighs;
        if ((below_32 | is_127) == 0) continue;
        for (std::size_t k = i; k < i + 8; ++k)
            if (control(static_cast<unsigned char>(value[k]))) return false;
    }
    for (; i < value.size(); ++i)
        if (control(static_cast<unsigned char>(value[i]))) return false;
    return true;
}

const std::string* WebHeaders::find(std::string_view name) const {
    for (const auto& [n, v] : lines_)
        if (web_header_name_equals(n, name)) return &v;
    return nullptr;
}

void WebHeaders::set(std::string_view name, std::string value) {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (!web_header_name_equals(it->first, name)) continue;
        // The first match keeps its place and its spelling of the name; only later duplicates are
        // erased.
        it->second = std::move(value);
        lines_.erase(std::remove_if(std::next(it), lines_.end(),
                                    [&](const Line& line) { return web_header_name_equals(line.first, name); }),
                     lines_.end());
        return;
    }
    lines_.emplace_back(std::string(name), std::move(value));
}

void WebHeaders::remove(std::string_view name) {
    lines_.erase(std::remove_if(lines_.begin(), lines_.end(),
                                [&](const Line& line) { return web_header_name_equals(line.first, name); }),
                 lines_.end());
}

WebOpenFile::~WebOpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace qv
