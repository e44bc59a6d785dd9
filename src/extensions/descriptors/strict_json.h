// A strict, positional JSON reader for the extension descriptors: the caller
// pulls the values it expects one by one, so a fault is found where it
// stands and reported with its line and column (" at line {} column {}",
// both from 1; columns count characters). Values the caller does not read
// are skipped only when asked for (skip_value, which keeps its own stack
// of open containers), so the reader needs no recursion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lang/result.h"

namespace qv {

enum class JsonToken : std::uint8_t { Object, Array, String, Number, True, False, Null, Invalid, End };

// An integer keeps its sign and magnitude; anything with a fraction or an
// exponent, or an integer past 64 bits, keeps only its text.
struct JsonNumber {
    bool is_integer = false;
    bool negative = false;
    bool fits_u64 = false;     // magnitude below 2^64
    std::uint64_t magnitude = 0;
    std::string text;          // as written
};

class StrictJsonReader {
public:
    explicit StrictJsonReader(std::string_view text) noexcept : text_(text) {}

    // The kind of the next value after white space; nothing is consumed.
    JsonToken peek();
    // Where the next value starts (after white space), for messages.
    std::size_t mark();
    // "{message} at line {} column {}" for the byte offset `at`.
    std::string error_at(std::size_t at, std::string_view message) const;

    Result<void> begin_object();
    // The next key of the object being read, or false at its closing brace
    // (whose offset `closing` then holds). `first` says no key was read yet.
    Result<bool> next_key(bool first, std::string& key, std::size_t& key_at, std::size_t& closing);
    Result<void> begin_array();
    // True when another element follows (the reader then stands at it),
    // false at the closing bracket.
    Result<bool> next_element(bool first);

    Result<std::string> read_string();
    Result<JsonNumber> read_number();
    Result<void> read_null();
    Result<bool> read_bool();

    // The description of the next value that a type message names
    // ("string \"x\"", "integer `5`", "sequence", ...); the value is read
    // when it is a scalar. A syntax fault there is the error instead.
    Result<std::string> describe_next();

    // Reads over the next value, whatever it holds, checking only its
    // syntax (for records that skip the keys they do not know).
    Result<void> skip_value();

    // Only white space may follow the value read.
    Result<void> expect_end();

private:
    void skip_space() noexcept;
    Unexpected<std::string> fault(std::string_view message) const { return fail(error_at(pos_, message)); }
    Unexpected<std::string> end_fault(std::string_view what) const;
    Result<void> expect_word(std::string_view word);
    Result<std::uint32_t> read_hex4();

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace qv
