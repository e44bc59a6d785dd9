// Conversions between script values and raw bytes, all under one
// process-wide ceiling on the length of a byte string (QV_BYTES_LIMIT), and
// the hexadecimal and Base64 readers. Failures are message texts that the
// caller turns into runtime errors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lang/result.h"
#include "lang/utf8_valid.h"
#include "lang/value.h"

namespace qv {

inline constexpr std::uint64_t kBytesLimitDefault = 16'777'216;
inline constexpr std::uint64_t kBytesLimitMax = 67'108'864;

// The limit, read from the environment once per process; a setting that
// cannot be used is kept as its error text and reported by every check.
Result<std::uint64_t> bytes_limit_config();
// Reads one setting text (the raw environment value, or none when unset);
// the rules bytes_limit_config applies, exposed for tests.
Result<std::uint64_t> bytes_limit_from_setting(const std::string* raw);

// "{name}: byte length {length} exceeds QV_BYTES_LIMIT {limit}" above the limit.
Result<void> bytes_check_limit(std::uint64_t length, std::string_view name);

// A new Bytes value owning `bytes`, after the limit check (name "bytes").
Result<Value> value_from_byte_vec(std::vector<std::uint8_t> bytes);

// The bytes of a value: borrowed from a String or Bytes (valid while that
// value lives), owned when built from an Array or a display text.
class ByteView {
public:
    ByteView() = default;
    static ByteView borrowed(std::span<const std::uint8_t> bytes) {
        ByteView v;
        v.borrowed_ = bytes;
        return v;
    }
    static ByteView owned(std::vector<std::uint8_t> bytes) {
        ByteView v;
        v.owned_ = std::move(bytes);
        v.is_owned_ = true;
        return v;
    }
    std::span<const std::uint8_t> bytes() const noexcept {
        return is_owned_ ? std::span<const std::uint8_t>(owned_) : borrowed_;
    }
    // The bytes as a vector of their own (a borrowed view is copied).
    std::vector<std::uint8_t> take() && {
        if (is_owned_) return std::move(owned_);
        return {borrowed_.begin(), borrowed_.end()};
    }

private:
    std::span<const std::uint8_t> borrowed_;
    std::vector<std::uint8_t> owned_;
    bool is_owned_ = false;
};

// Null and Empty: no bytes; String: its UTF-8 bytes; Bytes: its content;
// Array: one byte per element ("{name}: invalid byte `{n}`" outside 0..=255);
// anything else: its display text. `name` is the operation reported.
Result<ByteView> value_to_byte_vec(const Value& value, std::string_view name);
// The same conversion into a vector of its own.
Result<std::vector<std::uint8_t>> value_to_bytes_checked(const Value& value, std::string_view name);

// The variant an optional mode value names: the texts "standard_no_pad" or
// "no_pad", "url_safe", "url_safe_no_pad" (case matters), or for any other
// kind the numbers 1, 2, 3; everything else is the padded standard variant.
Base64Variant base64_variant_select(const Value* mode);
// Base64 of a byte string in the variant `base64_variant_select` picks.
std::string bytes_to_base64(std::span<const std::uint8_t> bytes, const Value* mode);
// Decodes in the variant `base64_variant_select` picks, then checks the
// decoded length against the limit.
Result<std::vector<std::uint8_t>> bytes_from_base64(std::string_view text, const Value* mode);
// The same with a variant name fixed by the caller (none: standard).
Result<std::vector<std::uint8_t>> bytes_from_base64_named(std::string_view text,
                                                          std::optional<std::string_view> variant);
// Hexadecimal digits in pairs, high digit first; white space and the
// separators , - : _ between them are skipped.
Result<std::vector<std::uint8_t>> bytes_from_hex(std::string_view text);

inline std::string_view bytes_as_text(std::span<const std::uint8_t> bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline std::span<const std::uint8_t> text_as_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace qv
