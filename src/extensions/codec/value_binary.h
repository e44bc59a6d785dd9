// QvValueBinary: the self-describing little-endian encoding in which values
// cross into a WebAssembly extension and back, with the call envelopes and
// the six limits every encoding and decoding runs under. A library of its
// own (values only, no extension state): the WebAssembly runner, the shared
// extension service and the tools all use it.
//
//   tag 0x00 Empty | 0x01 Null | 0x02 Bool u8 | 0x03 Int i64 | 0x04 Float f64
//       0x05 String u32 n, n bytes UTF-8 | 0x06 Bytes u32 n, n bytes
//       0x07 Array u32 n, n values | 0x08 Object u32 n, n × (u32 k, k bytes name, value)
//       0x09 ExtensionObject u64 module, u32 type id, u64 object id, u32 k, k bytes type name
//   call arguments: one Array of the arguments; call result: marker 0x00
//   (the value) or 0x01 (a String, the extension's error), then one value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lang/result.h"
#include "lang/value.h"

namespace qv {

struct ValueBinaryLimits {
    std::uint64_t max_total_bytes = 16'777'216;  // the manifest's limit for the direction
    std::uint64_t max_string_bytes = 4'194'304;
    std::uint64_t max_bytes_length = 16'777'216;
    std::uint64_t max_array_items = 65'536;
    std::uint64_t max_object_fields = 65'536;
    std::uint64_t max_depth = 64;

    // The fixed bounds with this whole-encoding limit.
    static ValueBinaryLimits with_total(std::uint64_t total) noexcept {
        ValueBinaryLimits limits;
        limits.max_total_bytes = total;
        return limits;
    }
};

using ValueBinary = std::vector<std::uint8_t>;

enum class ValueBinaryTag : std::uint8_t {
    Empty = 0x00,
    Null = 0x01,
    Bool = 0x02,
    Int = 0x03,
    Float = 0x04,
    String = 0x05,
    Bytes = 0x06,
    Array = 0x07,
    Object = 0x08,
    ExtensionObject = 0x09,
};

// One value. Refuses kinds the format cannot carry, NaN and infinities,
// cycles and whatever passes a limit.
Result<ValueBinary> encode_value_binary(const Value& value, const ValueBinaryLimits& limits);
// A call's argument list, as the one Array that carries it.
Result<ValueBinary> encode_call_args(std::span<const Value> args, const ValueBinaryLimits& limits);

// What a call result envelope held: the result value, or the error text the
// extension sent.
struct CallResultOutcome {
    bool is_error = false;
    Value value;
    std::string error;
};

// The result envelope; the error text of a malformed one.
Result<CallResultOutcome> decode_call_result(std::span<const std::uint8_t> input, const ValueBinaryLimits& limits);

// The input being decoded, where the decoding stands in it, and its limits.
struct ValueBinaryReader {
    std::span<const std::uint8_t> input;
    std::size_t position = 0;
    ValueBinaryLimits limits;

    std::size_t remaining() const noexcept { return input.size() - position; }
};

// One value at nesting depth `depth` (the top level is 0).
Result<Value> decode_value_binary(ValueBinaryReader& reader, std::uint64_t depth);

// An Object with the entries inserted in order (a repeated name replaces the
// earlier value in its place).
Value object_from_entries(std::vector<std::pair<std::string, Value>> entries);

}  // namespace qv
