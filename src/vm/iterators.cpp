/*
 * Turns values into loop states and hands out their items one call at a time. iterator_for_value
 * picks a state for a value, and iterator_next advances whichever state it is given, in place; an
 * empty optional means the end, while a failure comes back as an error. The cursor functions walk
 * text, maps, splits, matches and number words in the same way, and the text and object ones also
 * serve the iterators. Cursors made here borrow the map or text they walk, which has to outlive
 * them.
 */
#include "vm/iterators.h"

#include <re2/re2.h>

#include <limits>

namespace qv {
namespace {

// Length of the UTF-8 sequence starting at `i`; a byte that starts no valid
// sequence counts as one character.
std::size_t char_length(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14, so
    // 3. A continuation byte such as 0x82 matches none and counts as 1.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (i + n > s.size()) return 1;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    return n;
}

std::string type_message(std::string_view label, const Value& v) {
    std::string m(label);
    m += " must be an integer, got ";
    m += value_type_name(v);
    return m;
}

}  // namespace

Result<std::int64_t> for_bound_integer(const Value& value, std::string_view label) {
    if (!value.is_int()) return fail(type_message(label, value));
    return value.as_int();
}

Result<IterCount> for_count_state_new(std::int64_t count, std::int64_t step) {
    if (count < 0) return fail("for count must be a non-negative integer");
    if (step <= 0) return fail("for count step must be an integer greater than 0");
    return IterCount{0, count, 0, step};
}

// An int n walks 0 to n - 1 and fails when negative. Strings and bytes are walked in place through
// a handle, while the entries of arrays and objects are first copied into a list of pairs, so
// adding or removing entries during the loop does not alter which ones it visits. Other kinds give
// an empty loop, not an error.
Result<Value> iterator_for_value(const Value& source) {
    IterPairList pairs;
    switch (source.kind()) {
        case ValueKind::Int: {
            auto state = for_count_state_new(source.as_int(), 1);
            if (!state) return fail(std::move(state).error());
            return Value::iterator(make_ref<IteratorObject>(IteratorState(state.value())));
        }
        case ValueKind::String:
            return Value::iterator(make_ref<IteratorObject>(IteratorState(IterText{source.text_ref(), 0, 0})));
        case ValueKind::Bytes:
            return Value::iterator(
                make_ref<IteratorObject>(IteratorState(IterBytes{source.payload_ref<BytesObject>(), 0})));
        case ValueKind::Array: {
            const auto& items = source.as_array().items;
            pairs.pairs.reserve(items.size());
            for (std::size_t i = 0; i < items.size(); ++i)
                pairs.pairs.emplace_back(Value::integer(static_cast<std::int64_t>(i)), items[i]);
            break;
        }
        case ValueKind::Object: {
            EntryCursor cursor{&source.as_object().map};
            pairs.pairs.reserve(cursor.map->size());
            while (auto pair = object_for_in_next(cursor)) pairs.pairs.push_back(std::move(*pair));
            break;
        }
        default:
            break;
    }
    return Value::iterator(make_ref<IteratorObject>(IteratorState(std::move(pairs))));
}

Result<std::optional<std::pair<Value, Value>>> iterator_next(IteratorState& state) {
    using Pair = std::optional<std::pair<Value, Value>>;
    if (auto* list = std::get_if<IterPairList>(&state)) {
        if (list->position >= list->pairs.size()) return Pair{};
        const auto& p = list->pairs[list->position++];
        return Pair{std::pair{p.first, p.second}};
    }
    if (auto* count = std::get_if<IterCount>(&state)) {
        if (count->i >= count->n) return Pair{};
        Value v = Value::integer(count->c);
        ++count->i;
        // The step is added just when another round follows, so a last value close to the integer
        // limit does not fail for a successor nobody needs.
        if (count->i < count->n && __builtin_add_overflow(count->c, count->s, &count->c))
            return fail("for count step overflow");
        return Pair{std::pair{v, v}};
    }
    if (auto* range = std::get_if<IterRange>(&state)) {
        if (range->finished) return Pair{};
        const std::int64_t v = range->current;
        // Widened to 128 bits because the distance between two 64-bit integers may not fit in 64
        // bits.
        const __int128 c = range->current, e = range->end, s = range->step;
        // The end is included. From 1 to 10 by 4 gives 1, 5, 9: at 9 the remaining distance 1 is
        // below the step, so the range is marked finished and 9 is still returned. An end already
        // passed, as in 5 up to 3, returns nothing.
        if (range->has_end && range->direction > 0) {
            if (e < c) {
                range->finished = true;
                return Pair{};
            }
            if (c < e) {
                if (e - c < s) range->finished = true;
                else range->current = static_cast<std::int64_t>(c + s);
            } else {
                range->finished = true;
            }
        } else if (range->has_end) {
            // The same walk downwards: `step` is a magnitude, subtracted here.
            if (c < e) {
                range->finished = true;
                return Pair{};
            }
            if (e < c) {
                if (c - e < s) range->finished = true;
                else range->current = static_cast<std::int64_t>(c - s);
            } else {
                range->finished = true;
            }
        } else if (__builtin_add_overflow(range->current, range->step, &range->current)) {
            return fail("for range step overflow");
        }
        if (range->index == std::numeric_limits<std::int64_t>::max()) return fail("for range index overflow");
        Value k = Value::integer(range->index++);
        return Pair{std::pair{std::move(k), Value::integer(v)}};
    }
    if (auto* text = std::get_if<IterText>(&state)) {
        CharCursor cursor{text->text->view(), text->offset, text->index};
        auto pair = string_for_in_next(cursor);
        text->offset = cursor.offset;
        text->index = cursor.index;
        return Pair{std::move(pair)};
    }
    auto& bytes = std::get<IterBytes>(state);
    if (!bytes.bytes || bytes.position >= bytes.bytes->data.size()) return Pair{};
    std::size_t pos = bytes.position++;
    return Pair{std::pair{Value::integer(static_cast<std::int64_t>(pos)), Value::integer(bytes.bytes->data[pos])}};
}

// The key is the character's number, not its byte offset: from a fresh cursor "é!" gives (0, "é")
// and then (1, "!"), although the second starts at byte 2.
std::optional<std::pair<Value, Value>> string_for_in_next(CharCursor& cursor) {
    if (cursor.offset >= cursor.text.size()) return std::nullopt;
    std::size_t n = char_length(cursor.text, cursor.offset);
    Value ch = Value::string(cursor.text.substr(cursor.offset, n));
    cursor.offset += n;
    return std::pair{Value::integer(cursor.index++), std::move(ch)};
}

std::optional<Value> string_chars_values_next(CharCursor& cursor) {
    auto pair = string_for_in_next(cursor);
    if (!pair) return std::nullopt;
    return std::move(pair->second);
}

std::optional<std::pair<Value, Value>> object_for_in_next(EntryCursor& cursor) {
    if (!cursor.map || cursor.position >= cursor.map->size()) return std::nullopt;
    std::size_t i = cursor.position++;
    return std::pair{Value::string(cursor.map->key_at(i)), cursor.map->value_at(i)};
}

std::optional<Value> object_keys_values_next(EntryCursor& cursor) {
    if (!cursor.map || cursor.position >= cursor.map->size()) return std::nullopt;
    return Value::string(cursor.map->key_at(cursor.position++));
}

std::optional<Value> string_split_values_next(SplitCursor& cursor) {
    if (cursor.done) return std::nullopt;
    const std::string_view text = cursor.text;
    if (cursor.separator.empty()) {
        // An empty separator matches at every character boundary: "", each
        // character, "".
        if (cursor.offset == 0 && !cursor.done && text.empty()) {
            cursor.done = true;
            cursor.offset = 1;
            return Value::string(std::string_view{});
        }
        if (cursor.offset == 0) {
            cursor.offset = 1;  // the empty piece before the first character
            return Value::string(std::string_view{});
        }
        // In this branch `offset` is one more than the byte position, since 0 marks that the
        // leading empty piece is still due. For "ab" it goes 0, 1, 2, 3 and the pieces are "",
        // "a", "b", "".
        std::size_t start = cursor.offset - 1;
        if (start >= text.size()) {
            cursor.done = true;
            if (cursor.drop_final_empty) return std::nullopt;
            return Value::string(std::string_view{});
        }
        std::size_t n = char_length(text, start);
        cursor.offset = start + n + 1;
        return Value::string(text.substr(start, n));
    }
    // Each piece ends before a separator and the search resumes after it. "a,b," split on ","
    // gives "a", "b" and a final "", which `drop_final_empty` leaves out; empty pieces in the
    // middle are kept.
    std::size_t at = text.find(cursor.separator, cursor.offset);
    if (at == std::string_view::npos) {
        cursor.done = true;
        std::string_view rest = text.substr(cursor.offset);
        if (rest.empty() && cursor.drop_final_empty) return std::nullopt;
        return Value::string(rest);
    }
    Value piece = Value::string(text.substr(cursor.offset, at - cursor.offset));
    cursor.offset = at + cursor.separator.size();
    return piece;
}

std::optional<Value> regex_matches_values_next(MatchCursor& cursor) {
    if (cursor.done || !cursor.regex || cursor.offset > cursor.text.size()) return std::nullopt;
    re2::StringPiece match;
    // The whole text is passed with a start offset, not a shortened view, so anchors and word
    // boundaries take account of what comes before.
    if (!cursor.regex->Match(cursor.text, cursor.offset, cursor.text.size(), re2::RE2::UNANCHORED, &match, 1)) {
        cursor.done = true;
        return std::nullopt;
    }
    const std::size_t start = static_cast<std::size_t>(match.data() - cursor.text.data());
    std::size_t end = start + match.size();
    // An empty match moves on by one character so the next search progresses.
    if (match.empty()) end = start < cursor.text.size() ? start + char_length(cursor.text, start) : start + 1;
    // At the end of the text an empty match moves the offset one past the length, and the test on
    // entry then ends the walk.
    cursor.offset = end;
    return Value::string(std::string_view(match.data(), match.size()));
}

// Returns the next word that reads as a byte in the given radix and silently passes over the
// others. In radix 16, "ff +1g 100 0a" gives 255 and 10: g is no digit there, and 100 is 256.
std::optional<std::uint8_t> radix_byte_words_next(RadixWordCursor& cursor) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    const std::string_view t = cursor.text;
    while (cursor.offset < t.size()) {
        while (cursor.offset < t.size() && space(t[cursor.offset])) ++cursor.offset;
        std::size_t start = cursor.offset;
        while (cursor.offset < t.size() && !space(t[cursor.offset])) ++cursor.offset;
        std::string_view word = t.substr(start, cursor.offset - start);
        if (word.starts_with('+')) word.remove_prefix(1);
        if (word.empty() || cursor.radix < 2 || cursor.radix > 36) continue;
        unsigned value = 0;
        bool ok = true;
        for (char c : word) {
            unsigned d = c >= '0' && c <= '9'   ? static_cast<unsigned>(c - '0')
                         : c >= 'a' && c <= 'z' ? static_cast<unsigned>(c - 'a' + 10)
                         : c >= 'A' && c <= 'Z' ? static_cast<unsigned>(c - 'A' + 10)
                                                : 99;
            value = value * cursor.radix + d;
            // Tested after each digit, so a long word is dropped before `value` can overflow.
            if (d >= cursor.radix || value > 255) {
                ok = false;
                break;
            }
        }
        if (ok) return static_cast<std::uint8_t>(value);
    }
    return std::nullopt;
}

}  // namespace qv
