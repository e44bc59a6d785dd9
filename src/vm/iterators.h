// Iterator states of `for` loops and the small producers of value sequences
// that loops and the string, regular-expression and object methods share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lang/result.h"
#include "lang/value.h"

namespace re2 {
class RE2;
}

namespace qv {

// The next (key, value) pair, none when the iterator is done, or an error text.
Result<std::optional<std::pair<Value, Value>>> iterator_next(IteratorState& state);

// "{} must be an integer, got {}": only an Int is accepted.
Result<std::int64_t> for_bound_integer(const Value& value, std::string_view label);
Result<IterCount> for_count_state_new(std::int64_t count, std::int64_t step);

// The iterator `IterStart` makes for a value; kinds that cannot be iterated
// give an empty pair list.
Result<Value> iterator_for_value(const Value& source);

// Cursor over the characters (Unicode scalar values) of a text.
struct CharCursor {
    std::string_view text;
    std::size_t offset = 0;
    std::int64_t index = 0;
};
// (Int character index, one-character String).
std::optional<std::pair<Value, Value>> string_for_in_next(CharCursor& cursor);
std::optional<Value> string_chars_values_next(CharCursor& cursor);

// Cursor over an object's entries in insertion order.
struct EntryCursor {
    const ObjectMap* map = nullptr;
    std::size_t position = 0;
};
std::optional<std::pair<Value, Value>> object_for_in_next(EntryCursor& cursor);
std::optional<Value> object_keys_values_next(EntryCursor& cursor);

// Pieces of a text split at every occurrence of a separator; the piece after
// the last separator is yielded even when empty unless `drop_final_empty`.
struct SplitCursor {
    std::string_view text;
    std::string_view separator;
    std::size_t offset = 0;
    bool done = false;
    bool drop_final_empty = false;
};
std::optional<Value> string_split_values_next(SplitCursor& cursor);

// The text of each non-overlapping match of a regular expression.
struct MatchCursor {
    const re2::RE2* regex = nullptr;
    std::string_view text;
    std::size_t offset = 0;
    bool done = false;
};
std::optional<Value> regex_matches_values_next(MatchCursor& cursor);

// Words of a text split at white space that parse as an unsigned 8-bit
// number in `radix` (2 to 36); other words are skipped.
struct RadixWordCursor {
    std::string_view text;
    unsigned radix = 10;
    std::size_t offset = 0;
};
std::optional<std::uint8_t> radix_byte_words_next(RadixWordCursor& cursor);

}  // namespace qv
