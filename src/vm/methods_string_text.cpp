// String methods that work in characters: white space trimming, case
// mapping, single characters, character ranges, padding and repetition.
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <climits>

#include "lang/single_byte_text.h"
#include "vm/methods_string_internal.h"
#include "vm/methods_string_utf8.h"

namespace qv::string_methods {
namespace {

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Unicode White_Space; a byte that is no well-formed character is not.
bool white_space_at(std::string_view text, std::size_t offset) {
    // The offset must lie below text.size(). A malformed byte decodes to U+FFFD, which is not
    // white space, so trimming stops in front of it.
    const auto b = static_cast<unsigned char>(text[offset]);
    if (b < 0x80) return is_ascii_space(b);
    return u_isUWhiteSpace(static_cast<UChar32>(utf8_char_code(text, offset)));
}

// ICU takes 32-bit lengths. Longer texts are mapped in pieces cut before an
// ASCII space or digit: neither is cased nor case-ignorable, so no mapping
// (final sigma included) looks across such a cut.
std::size_t icu_piece_end(std::string_view text, std::size_t from) {
    // 2^30 fits a signed 32-bit length, which the cast in map_case relies on.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    if (text.size() - from <= kPiece) return text.size();
    // The search runs backwards through the upper half of the piece, so a cut found here leaves a
    // piece of more than 2^29 bytes. Reading text[cut] is in range because more than kPiece bytes
    // remain.
    for (std::size_t cut = from + kPiece; cut > from + kPiece / 2; --cut) {
        const auto b = static_cast<unsigned char>(text[cut]);
        if (is_ascii_space(b) || (b >= '0' && b <= '9')) return cut;
    }
    // With no space or digit in that half, the cut moves back off continuation bytes (10xxxxxx) to
    // keep a multi-byte character whole.
    std::size_t cut = from + kPiece;
    while (cut > from && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

// Full case mapping in the root locale; ASCII text skips ICU.
Value map_case(const Value& receiver, bool upper) {
    const std::string_view text = receiver.text();
    if (text_is_ascii(text)) {
        const char from = upper ? 'a' : 'A';
        auto needs = [from](char c) { return c >= from && c <= from + 25; };
        // A text that already has the wanted case is returned as the receiver itself, without
        // building a copy. Otherwise the loop starts at the first letter to change, since nothing
        // before it needs mapping.
        auto first = std::find_if(text.begin(), text.end(), needs);
        if (first == text.end()) return receiver;
        std::string out(text);
        // Upper and lower case ASCII letters differ only in bit 0x20: 'a' is 0x61 and 'A' is 0x41.
        for (auto i = static_cast<std::size_t>(first - text.begin()); i < out.size(); ++i)
            if (needs(out[i])) out[i] = static_cast<char>(out[i] ^ 0x20);
        return Value::string(out);
    }
    std::string out;
    // Mapping can lengthen the UTF-8 text, so an eighth more is reserved; the string still grows
    // if that is not enough.
    out.reserve(text.size() + text.size() / 8);
    // The sink appends to `out`, so the mapped pieces join up in the order they are handed to ICU.
    icu::StringByteSink<std::string> sink(&out);
    for (std::size_t from = 0; from < text.size();) {
        const std::size_t to = icu_piece_end(text, from);
        const icu::StringPiece piece(text.data() + from, static_cast<int32_t>(to - from));
        UErrorCode status = U_ZERO_ERROR;
        if (upper) icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
        else icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
        // A failure drops the pieces mapped so far and returns the receiver, so a half-mapped text
        // never gets out.
        if (U_FAILURE(status)) return receiver;
        from = to;
    }
    return Value::string(out);
}

// A character position argument: missing or negative counts as 0.
std::size_t position_arg(const Args& args, std::size_t i) {
    const std::int64_t v = arg_int(args, i, 0);
    return v < 0 ? 0 : static_cast<std::size_t>(v);
}

// The common end of slice and substr, which pass start and end already clamped to 0..length; the
// casts below rely on that. Positions are characters and become byte offsets before the cut: [1,
// 3) of "héllo" is bytes 1 to 4, "él", because é takes two bytes.
Value range_value(const Value& receiver, std::int64_t length, std::int64_t start, std::int64_t end) {
    if (start >= length || start >= end) return Value::string(std::string_view{});
    if (start == 0 && end == length) return receiver;
    const StringObject& text = receiver.text_object();
    const std::size_t from = text.char_offset(static_cast<std::size_t>(start));
    const std::size_t to = text.char_offset(static_cast<std::size_t>(end));
    return Value::string(receiver.text().substr(from, to - from));
}

// Start of a slice or substr: negative counts from the end, then clamped to [0, L].
std::int64_t range_start(const Args& args, std::int64_t length) {
    const std::int64_t s = arg_int(args, 0, 0);
    // A negative s plus a non-negative length cannot overflow. With length 5, -2 gives 3 and -9
    // gives 0.
    if (s < 0) return std::max<std::int64_t>(s + length, 0);
    return std::min(s, length);
}

std::string too_long_message(std::string_view method) {
    std::string m = "string.";
    m += method;
    m += ": result text exceeds the limit of ";
    m += std::to_string(kMaxBuiltText);
    m += " bytes";
    return m;
}

}  // namespace

Value trim(const Value& receiver, bool start, bool end) {
    const std::string_view text = receiver.text();
    std::size_t from = 0;
    std::size_t to = text.size();
    if (start)
        while (from < to && white_space_at(text, from)) from += utf8_char_length(text, from);
    if (end) {
        while (to > from) {
            // Going backwards, the start of the last character has to be found before it can be
            // tested. The check against `from` keeps this loop out of what the first one removed,
            // and a text of white space alone ends with to == from.
            const std::size_t last = utf8_char_start_before(text, to);
            if (last < from || !white_space_at(text, last)) break;
            to = last;
        }
    }
    if (from == 0 && to == text.size()) return receiver;
    return Value::string(text.substr(from, to - from));
}

Value to_lowercase(const Value& receiver) { return map_case(receiver, false); }
Value to_uppercase(const Value& receiver) { return map_case(receiver, true); }

// With `code` the result is the scalar value, otherwise the character as a text. A malformed byte
// therefore reads as 65533 (U+FFFD) in the first form but keeps its own byte in the second. A
// position past the end gives Empty.
Value char_at(const Value& receiver, const Args& args, bool code) {
    const std::string_view text = receiver.text();
    const std::size_t offset = receiver.text_object().char_offset(position_arg(args, 0));
    if (offset >= text.size()) return Value::empty();
    if (code) return Value::integer(static_cast<std::int64_t>(utf8_char_code(text, offset)));
    const auto byte = static_cast<unsigned char>(text[offset]);
    if (byte < 0x80) return Value::string(single_byte_text(byte));
    return Value::string(text.substr(offset, utf8_char_length(text, offset)));
}

Value slice(const Value& receiver, const Args& args) {
    const auto length = static_cast<std::int64_t>(receiver.text_object().char_count());
    const std::int64_t start = range_start(args, length);
    std::int64_t end = length;
    // A negative end counts from the end of the text: for "abcdef", slice(1, -1) has length 6 and
    // end 5 and gives "bcde". An end before the start yields an empty text; the two are not
    // swapped.
    if (args.size() > 1) {
        const std::int64_t e = value_to_int_lossy(args[1]);
        end = e < 0 ? std::max<std::int64_t>(e + length, 0) : std::min(e, length);
    }
    return range_value(receiver, length, start, end);
}

Value substr(const Value& receiver, const Args& args) {
    const auto length = static_cast<std::int64_t>(receiver.text_object().char_count());
    const std::int64_t start = range_start(args, length);
    const std::int64_t count = std::max<std::int64_t>(arg_int(args, 1, length), 0);
    // Comparing count with the room left avoids start + count, which could overflow for a huge
    // count. With length 5, start 3 and count 10, 10 > 2 makes the end 5.
    const std::int64_t end = count > length - start ? length : start + count;
    return range_value(receiver, length, start, end);
}

// The target width is in characters, while the limit on the result is in bytes.
Result<Value> pad(const Value& receiver, const Args& args, bool at_start) {
    const std::string_view text = receiver.text();
    const std::size_t target = position_arg(args, 0);
    const std::size_t length = receiver.text_object().char_count();
    if (length >= target) return receiver;
    std::string fill = args.size() > 1 ? value_to_string(args[1]) : std::string();
    // The fallback also keeps fill_chars and fill.size() above zero for the divisions below.
    if (fill.empty()) fill = " ";

    // Whole copies of the fill, then the first characters of one more.
    const std::size_t missing = target - length;
    const std::size_t fill_chars = utf8_char_count(fill);
    // Padding "7" to 6 with "ab" leaves 5 missing: two copies and the rest "a", so pad_start gives
    // "ababa7".
    const std::size_t copies = missing / fill_chars;
    const std::string_view rest = utf8_char_range(fill, 0, missing % fill_chars);
    const std::size_t fixed = text.size() + rest.size();
    // The limit is tested by division before anything is allocated, since copies * fill.size()
    // could overflow. Testing `fixed` first keeps the subtraction from wrapping.
    if (fixed > kMaxBuiltText || copies > (kMaxBuiltText - fixed) / fill.size())
        return fail(too_long_message(at_start ? "pad_start" : "pad_end"));

    std::string out;
    out.reserve(copies * fill.size() + rest.size() + text.size());
    if (!at_start) out += text;
    for (std::size_t i = 0; i < copies; ++i) out += fill;
    out += rest;
    if (at_start) out += text;
    return Value::string(out);
}

Result<Value> repeat(const Value& receiver, const Args& args) {
    const std::string_view text = receiver.text();
    const std::int64_t n = arg_int(args, 0, 0);
    // These two exits must come before the size check: past them n is at least 2 and the text is
    // not empty, so the division by text.size() is defined.
    if (n == 1 || (text.empty() && n > 0)) return receiver;
    if (n <= 0) return Value::string(std::string_view{});
    if (static_cast<std::uint64_t>(n) > kMaxBuiltText / text.size()) return fail(too_long_message("repeat"));
    std::string out;
    const std::size_t total = text.size() * static_cast<std::size_t>(n);
    out.reserve(total);
    // The result is appended to itself, doubling until the last step adds just the remainder: "ab"
    // five times grows through 2, 4, 8 and 10 bytes.
    out += text;
    while (out.size() < total) out.append(out, 0, std::min(out.size(), total - out.size()));
    return Value::string(out);
}

}  // namespace qv::string_methods
