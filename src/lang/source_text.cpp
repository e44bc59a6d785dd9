/*
 * Turns a source file into text ready for lexing, in two steps that callers run separately.
 * read_utf8_text_file loads the bytes and rejects invalid UTF-8, without looking for a byte-order
 * mark or a directive. source_from_text then drops the mark and reads the first line to choose
 * between script and template. Failures come back as error strings in the Result.
 */
#include "lang/source_text.h"

#include <unicode/uchar.h>

#include <cerrno>

#include "lang/file_read.h"
#include "lang/utf8_valid.h"
#include "platform/os_error.h"

namespace qv {
namespace {

// Decodes one UTF-8 sequence at `i`; invalid bytes decode as themselves so a
// directive line that is not UTF-8 still splits somewhere sensible.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence that would run past the end of `s` is cut to one byte, which keeps the loop below
    // within bounds.
    if (i + n > s.size()) n = 1;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    // Each further byte adds six low bits: C2 A0 starts as 2, then (2 << 6) | 0x20 gives 0xA0, the
    // no-break space.
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    len = static_cast<std::size_t>(n);
    return c;
}

bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0, len = 0;
    while (i < s.size() && is_space(decode_at(s, i, len))) i += len;
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    // Walk forward remembering the end of the last non-space character.
    std::size_t i = 0, len = 0, end = 0;
    while (i < s.size()) {
        char32_t c = decode_at(s, i, len);
        i += len;
        // `end` moves only past a non-space, so "a b  " keeps 3 bytes and a text of spaces alone
        // becomes empty.
        if (!is_space(c)) end = i;
    }
    return s.substr(0, end);
}

}  // namespace

Result<SourceText> source_from_text(std::string_view display_path, std::string_view text) {
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (text.starts_with(bom)) text.remove_prefix(bom.size());

    // The `#` must be the very first byte after the mark; with a space or blank line before it,
    // the whole text is a script.
    if (!text.starts_with('#')) return SourceText{std::string(text), 1, SourceKind::Script};

    std::size_t line_feed = text.find('\n');
    // Without a line feed, `line_feed` is npos and substr takes the whole text as the directive
    // line.
    std::string_view line = text.substr(0, line_feed);
    if (line.ends_with('\r')) line.remove_suffix(1);

    std::string_view rest = trim_start(line.substr(1));
    std::size_t i = 0, len = 0;
    while (i < rest.size() && !is_space(decode_at(rest, i, len))) i += len;
    std::string_view type = trim_end(trim_start(rest.substr(0, i)));

    if (type == "TPL") {
        std::string body = line_feed == std::string_view::npos ? std::string() : std::string(text.substr(line_feed + 1));
        return SourceText{std::move(body), 2, SourceKind::Template};
    }
    if (type.empty())
        return fail(std::string(display_path) +
                    ":1:1: The source file directive is missing a type, for example, `# TPL comment`");
    return fail(std::string(display_path) + ":1:1: Unsupported source-file directive `# " + std::string(type) +
                "`; only `# TPL` is currently supported");
}

Result<std::string> read_utf8_text_file(const std::string& path) {
    std::string text;
    int error = 0;
    // `error` is read only when the read fails; EFBIG gets its own wording instead of the
    // system's.
    if (!read_source_bytes(path, text, error))
        return fail(error == EFBIG ? source_too_large_text() : os_error_text(error));
    if (!utf8_is_valid(text)) return fail("stream did not contain valid UTF-8");
    return text;
}

}  // namespace qv
