/*
 * Pulls tokens from one JSON text: a caller peeks, then calls the matching read, which moves the
 * shared position pos_ past the value. Containers are walked with begin_object or begin_array,
 * then next_key or next_element until it returns false; `first` is true only on the opening call,
 * and each member's value must be consumed before the next one. Syntax failures carry a line and
 * column, and pos_ is not rolled back after them. Reading a value doesn't check that the text ends
 * there; that is left to expect_end.
 */
#include "extensions/descriptors/strict_json.h"

#include <vector>

#include "lang/text_utf8.h"

namespace qv {
namespace {

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// A text shown inside a type message: quoted, with quotes and backslashes escaped.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// Finds line and column by scanning from the start. UTF-8 continuation bytes (10xxxxxx) don't
// advance the column, so it counts code points: in `é,` the comma at offset 2 is column 2. An
// offset beyond the text is taken as its end.
std::string StrictJsonReader::error_at(std::size_t at, std::string_view message) const {
    std::size_t line = 1, column = 1;
    const std::size_t end = at < text_.size() ? at : text_.size();
    for (std::size_t i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(text_[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++column;
        }
    }
    return std::string(message) + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

void StrictJsonReader::skip_space() noexcept {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

// Skips whitespace first so the offset lands on the token itself, where a message should point.
std::size_t StrictJsonReader::mark() {
    skip_space();
    return pos_;
}

Unexpected<std::string> StrictJsonReader::end_fault(std::string_view what) const {
    return fail(error_at(text_.size(), "EOF while parsing " + std::string(what)));
}

// Decides by the first character alone and consumes nothing but whitespace, so `nope` counts as
// Null here and fails later in read_null.
JsonToken StrictJsonReader::peek() {
    skip_space();
    if (pos_ >= text_.size()) return JsonToken::End;
    switch (text_[pos_]) {
        case '{': return JsonToken::Object;
        case '[': return JsonToken::Array;
        case '"': return JsonToken::String;
        case 't': return JsonToken::True;
        case 'f': return JsonToken::False;
        case 'n': return JsonToken::Null;
        default: return text_[pos_] == '-' || is_digit(text_[pos_]) ? JsonToken::Number : JsonToken::Invalid;
    }
}

Result<void> StrictJsonReader::begin_object() {
    skip_space();
    if (pos_ >= text_.size()) return end_fault("a value");
    if (text_[pos_] != '{') return fault("expected `{`");
    ++pos_;
    return {};
}

// Returns true with pos_ on the member's value and `key` and `key_at` filled, or false with the
// brace consumed and its offset in `closing`.
Result<bool> StrictJsonReader::next_key(bool first, std::string& key, std::size_t& key_at, std::size_t& closing) {
    skip_space();
    if (pos_ >= text_.size()) return end_fault("an object");
    if (text_[pos_] == '}') {
        closing = pos_++;
        return false;
    }
    // After a member a comma must come, and after the comma a key, so `{"a":1,}` is refused as a
    // trailing comma.
    if (!first) {
        if (text_[pos_] != ',') return fault("expected `,` or `}`");
        ++pos_;
        skip_space();
        if (pos_ >= text_.size()) return end_fault("an object");
        if (text_[pos_] == '}') return fault("trailing comma");
    }
    if (text_[pos_] != '"') return fault("key must be a string");
    key_at = pos_;
    auto k = read_string();
    if (!k) return fail(std::move(k).error());
    key = std::move(k.value());
    skip_space();
    if (pos_ >= text_.size()) return end_fault("an object");
    if (text_[pos_] != ':') return fault("expected `:`");
    ++pos_;
    skip_space();
    if (pos_ >= text_.size()) return end_fault("a value");
    return true;
}

Result<void> StrictJsonReader::begin_array() {
    skip_space();
    if (pos_ >= text_.size()) return end_fault("a value");
    if (text_[pos_] != '[') return fault("expected `[`");
    ++pos_;
    return {};
}

// Like next_key without the key: true leaves pos_ on the element, false means the `]` is consumed.
// With `first` set no comma is stepped over, so `[,1]` fails only when the element is read.
Result<bool> StrictJsonReader::next_element(bool first) {
    skip_space();
    if (pos_ >= text_.size()) return end_fault("a list");
    if (text_[pos_] == ']') {
        ++pos_;
        return false;
    }
    if (!first) {
        if (text_[pos_] != ',') return fault("expected `,` or `]`");
        ++pos_;
        skip_space();
        if (pos_ >= text_.size()) return end_fault("a list");
        if (text_[pos_] == ']') return fault("trailing comma");
    }
    return true;
}

// Builds the value a digit at a time: `00e9` goes 0, 0, 14, then 14 * 16 + 9 = 233. On success
// exactly four digits are consumed.
Result<std::uint32_t> StrictJsonReader::read_hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos_ >= text_.size()) return end_fault("a string");
        const char c = text_[pos_];
        std::uint32_t d;
        if (is_digit(c)) d = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
        else return fault("invalid escape");
        v = v * 16 + d;
        ++pos_;
    }
    return v;
}

// Alternates between copying a run of plain bytes and decoding one escape until the closing quote,
// which is consumed but not returned.
Result<std::string> StrictJsonReader::read_string() {
    skip_space();
    if (pos_ >= text_.size()) return end_fault("a value");
    if (text_[pos_] != '"') return fault("expected a string");
    ++pos_;
    std::string out;
    for (;;) {
        const std::size_t run = pos_;
        // The unsigned cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise
        // be negative, fall below 0x20 and be refused as control characters.
        while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\\' &&
               static_cast<unsigned char>(text_[pos_]) >= 0x20)
            ++pos_;
        out.append(text_.substr(run, pos_ - run));
        if (pos_ >= text_.size()) return end_fault("a string");
        const char c = text_[pos_];
        if (c == '"') {
            ++pos_;
            return out;
        }
        if (c != '\\') return fault("control character (\\u0000-\\u001F) found while parsing a string");
        ++pos_;
        if (pos_ >= text_.size()) return end_fault("a string");
        const char e = text_[pos_];
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                // Offset of the backslash, so surrogate errors point at the start of the escape
                // and not behind its digits.
                const std::size_t escape_at = pos_ - 1;
                ++pos_;
                auto hi = read_hex4();
                if (!hi) return fail(std::move(hi).error());
                std::uint32_t cp = hi.value();
                // A unit from DC00 to DFFF is valid only as the second half of a pair, and that
                // half is consumed below, so meeting one here is an error.
                if (cp >= 0xDC00 && cp <= 0xDFFF)
                    return fail(error_at(escape_at, "lone trailing surrogate in hex escape"));
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // Near the end of the text substr gives a shorter view, so this comparison
                    // also refuses a text that stops after the first half.
                    if (text_.substr(pos_, 2) != "\\u")
                        return fail(error_at(escape_at, "lone leading surrogate in hex escape"));
                    pos_ += 2;
                    auto lo = read_hex4();
                    if (!lo) return fail(std::move(lo).error());
                    if (lo.value() < 0xDC00 || lo.value() > 0xDFFF)
                        return fail(error_at(escape_at, "lone leading surrogate in hex escape"));
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo.value() - 0xDC00);
                }
                append_utf8(out, cp);
                // read_hex4 already stepped past the digits; the shared ++pos_ below would skip
                // one more character.
                continue;
            }
            default: return fault("invalid escape");
        }
        ++pos_;
    }
}

// Checks the grammar while computing the magnitude of the integer part. A fraction or exponent is
// consumed and clears is_integer, so `1e3` is not an integer here, and `text` keeps the literal as
// written for messages.
Result<JsonNumber> StrictJsonReader::read_number() {
    skip_space();
    const std::size_t start = pos_;
    JsonNumber n;
    if (pos_ < text_.size() && text_[pos_] == '-') {
        n.negative = true;
        ++pos_;
    }
    if (pos_ >= text_.size()) return end_fault("a value");
    if (!is_digit(text_[pos_])) return fault("invalid number");
    n.fits_u64 = true;
    // A leading zero must stand alone before any fraction or exponent: `0`, `-0` and `0.5` pass,
    // `01` is refused.
    if (text_[pos_] == '0') {
        ++pos_;
        if (pos_ < text_.size() && is_digit(text_[pos_])) return fault("invalid number");
    } else {
        while (pos_ < text_.size() && is_digit(text_[pos_])) {
            const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
            // Tests for overflow before multiplying. After 1844674407370955161, a digit 5 fits and
            // gives UINT64_MAX, while 6 clears fits_u64. The loop goes on so that the remaining
            // digits are consumed, but the magnitude is then meaningless.
            if (n.magnitude > (UINT64_MAX - d) / 10) n.fits_u64 = false;
            else n.magnitude = n.magnitude * 10 + d;
            ++pos_;
        }
    }
    n.is_integer = true;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        n.is_integer = false;
        ++pos_;
        if (pos_ >= text_.size()) return end_fault("a value");
        if (!is_digit(text_[pos_])) return fault("invalid number");
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        n.is_integer = false;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= text_.size()) return end_fault("a value");
        if (!is_digit(text_[pos_])) return fault("invalid number");
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    n.text = std::string(text_.substr(start, pos_ - start));
    return n;
}

// Matches the word alone and doesn't look at what follows: in `nullx` the x is left for the next
// call to refuse.
Result<void> StrictJsonReader::expect_word(std::string_view word) {
    for (char c : word) {
        if (pos_ >= text_.size()) return end_fault("a value");
        if (text_[pos_] != c) return fault("expected ident");
        ++pos_;
    }
    return {};
}

Result<void> StrictJsonReader::read_null() {
    skip_space();
    return expect_word("null");
}

Result<bool> StrictJsonReader::read_bool() {
    skip_space();
    // Anything not starting with `t` is held against `false`, so expect_word also produces the
    // error for text that is no boolean.
    const bool value = pos_ < text_.size() && text_[pos_] == 't';
    if (auto ok = expect_word(value ? "true" : "false"); !ok) return fail(std::move(ok).error());
    return value;
}

// Scalars are consumed and described by value, while objects and arrays are only named and left
// unread. Where pos_ ends thus depends on the type, which suits a caller about to fail.
Result<std::string> StrictJsonReader::describe_next() {
    switch (peek()) {
        case JsonToken::Object: return std::string("map");
        case JsonToken::Array: return std::string("sequence");
        case JsonToken::String: {
            auto s = read_string();
            if (!s) return fail(std::move(s).error());
            return "string " + quoted(s.value());
        }
        case JsonToken::Number: {
            auto n = read_number();
            if (!n) return fail(std::move(n).error());
            return (n->is_integer ? "integer `" : "floating point `") + n->text + "`";
        }
        case JsonToken::True:
        case JsonToken::False: {
            auto b = read_bool();
            if (!b) return fail(std::move(b).error());
            return std::string(b.value() ? "boolean `true`" : "boolean `false`");
        }
        case JsonToken::Null: {
            if (auto ok = read_null(); !ok) return fail(std::move(ok).error());
            return std::string("null");
        }
        case JsonToken::End: return end_fault("a value");
        case JsonToken::Invalid: break;
    }
    return fault("expected value");
}

// Walks nested values with an explicit stack instead of recursion, so deep nesting grows `open`
// and not the call stack. Skipped text must still be well formed. For `{"a":[1]}` the stack grows
// to true, false; after the 1, next_element pops the array, next_key pops the object, and the
// empty stack ends the walk.
Result<void> StrictJsonReader::skip_value() {
    std::vector<bool> open;  // per open container: true for an object
    std::string key;
    std::size_t key_at = 0, closing = 0;
    for (;;) {
        // One value, or the opening of a container.
        bool opened = false;
        switch (peek()) {
            case JsonToken::Object: {
                if (auto ok = begin_object(); !ok) return ok;
                auto more = next_key(true, key, key_at, closing);
                if (!more) return fail(std::move(more).error());
                // An empty object is consumed by the next_key call above and isn't pushed, so it
                // counts as a finished value like a scalar.
                if (more.value()) open.push_back(opened = true);
                break;
            }
            case JsonToken::Array: {
                if (auto ok = begin_array(); !ok) return ok;
                auto more = next_element(true);
                if (!more) return fail(std::move(more).error());
                if (more.value()) {
                    open.push_back(false);
                    opened = true;
                }
                break;
            }
            case JsonToken::String: {
                if (auto v = read_string(); !v) return fail(std::move(v).error());
                break;
            }
            case JsonToken::Number: {
                if (auto v = read_number(); !v) return fail(std::move(v).error());
                break;
            }
            case JsonToken::True:
            case JsonToken::False: {
                if (auto v = read_bool(); !v) return fail(std::move(v).error());
                break;
            }
            case JsonToken::Null: {
                if (auto v = read_null(); !v) return v;
                break;
            }
            case JsonToken::End: return end_fault("a value");
            case JsonToken::Invalid: return fault("expected value");
        }
        if (opened) continue;
        // The value ended: close what it ended, until another member follows.
        for (;;) {
            if (open.empty()) return {};
            auto more = open.back() ? next_key(false, key, key_at, closing) : next_element(false);
            if (!more) return fail(std::move(more).error());
            // Another member follows, so the outer loop reads it. Otherwise the container is
            // closed, and since it may be the last member of the one around it, the check repeats
            // there.
            if (more.value()) break;
            open.pop_back();
        }
    }
}

// Meant for after the outer value: whitespace may follow it, anything else is refused.
Result<void> StrictJsonReader::expect_end() {
    skip_space();
    if (pos_ < text_.size()) return fault("trailing characters");
    return {};
}

}  // namespace qv
