#include "lang/white_space.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace qv {

namespace {

// Every character is decoded from a window of at most 4 bytes, so ICU's 32-bit
// offsets hold whatever the length of the text.
constexpr size_t kWindow = U8_MAX_LENGTH;

// Byte length of the character starting at `i`, and whether it is white space.
std::pair<size_t, bool> char_at(std::string_view text, size_t i) {
    const auto window = text.substr(i, kWindow);
    const auto* s = reinterpret_cast<const uint8_t*>(window.data());
    int32_t n = 0;
    UChar32 c;
    U8_NEXT(s, n, static_cast<int32_t>(window.size()), c);
    return {static_cast<size_t>(n), c >= 0 && u_isUWhiteSpace(c)};
}

// Byte length of the white-space character ending at `end`, or 0.
size_t space_before(std::string_view text, size_t end) {
    const size_t start = end - std::min(end, kWindow);
    const auto window = text.substr(start, end - start);
    const auto* s = reinterpret_cast<const uint8_t*>(window.data());
    auto i = static_cast<int32_t>(window.size());
    UChar32 c;
    U8_PREV(s, 0, i, c);
    return c >= 0 && u_isUWhiteSpace(c) ? window.size() - static_cast<size_t>(i) : 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        const auto [n, space] = char_at(text, begin);
        if (!space) break;
        begin += n;
    }
    size_t end = text.size();
    while (end > begin) {
        const size_t n = space_before(text, end);
        if (n == 0) break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string> split_white_space(std::string_view text) {
    std::vector<std::string> words;
    size_t word_start = 0;
    bool in_word = false;
    for (size_t i = 0; i < text.size();) {
        const auto [n, space] = char_at(text, i);
        if (space && in_word) words.emplace_back(text.substr(word_start, i - word_start));
        if (!space && !in_word) word_start = i;
        in_word = !space;
        i += n;
    }
    if (in_word) words.emplace_back(text.substr(word_start));
    return words;
}

}  // namespace qv
