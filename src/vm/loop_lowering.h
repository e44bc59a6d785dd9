// Counted loops, ranges with an end and `for ... in` loops whose state can
// live in registers instead of a heap iterator.
//
// A loop qualifies when its start instruction's operand registers and its
// iterator register are private to the loop: the registers the start reads
// are read by nothing else and written only before it, the iterator register
// is read only by the IterNext after the start and written only by the start,
// and no jump from outside the loop lands inside it. The start and its
// IterNext then become the Loop*Start and Loop*Step kinds (fusion.h); the
// operand registers keep the bounds and step while the loop runs (a range's
// in the form below), so the step reads them in place. Operands keep their
// places, so either instruction can hand over to the original one's general
// step, a start before it rewrites anything.
//
// What the iterator register holds:
// - counted loops and `for` over an Int: the iterations done (an Int);
// - ranges with an end: the iterations done (an Int); the value is the
//   start moved by that many steps towards the end. The start replaces
//   the end in its register by the number of steps after the first and
//   the step by the step signed towards the end, which the step reads;
// - `for` over a String: an Int of the next character's byte offset (low 32
//   bits) and character index (high bits);
// - `for` over an Array or an Object: a snapshot taken at the start as an
//   Array, its element 0 a marker and the rest the pairs in reverse order so
//   that each step pops the next one: for an Array, marker Int(length) and
//   the elements; for an Object, marker Null and (value, key) pairs;
// - `for` over a kind that cannot be iterated: Empty;
// - the general Iterator, when the start handed over to the original one
//   (bytes, bounds that fail, loops too long for the forms above).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "lang/chunk.h"
#include "lang/value_objects.h"
#include "vm/fusion.h"

namespace qv {

// Register facts of a whole code, one entry per register.
struct RegisterUse {
    std::span<const std::uint32_t> reads;        // instructions' reads of it
    std::span<const std::uint32_t> writers;      // instructions writing it
    std::span<const std::uint32_t> last_writer;  // the last of them, if any
};

// Turns the qualifying loops of `fused.code` into the Loop* kinds.
void lower_loops(const Chunk& chunk, FusedCode& fused, const RegisterUse& use);

// The snapshots of `for ... in` over an Array and an Object, as above.
Value loop_array_snapshot(const ArrayObject& array);
Value loop_object_snapshot(const ObjectMap& map);
// The next character of a text in the packed String state: false at the
// end; else the state moves on and `key` and `value` receive the pair.
bool loop_text_next(std::string_view text, std::int64_t& state, Value& key, Value& value);

// A range's distance from its start to its end, and its value `k` signed
// steps from the start (within the range, so exact).
[[gnu::always_inline]] inline std::uint64_t loop_range_span(std::int64_t first, std::int64_t last) {
    const auto f = static_cast<std::uint64_t>(first), l = static_cast<std::uint64_t>(last);
    return last < first ? f - l : l - f;
}
[[gnu::always_inline]] inline std::int64_t loop_range_value(std::int64_t first, std::int64_t signed_step,
                                                            std::uint64_t k) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(first) + k * static_cast<std::uint64_t>(signed_step));
}

// A step's `x` when its one variable is the function's own (in a register
// when the run keeps its variables there).
inline constexpr std::uint8_t kLoopOwnValueOnly = 1;

// Texts whose offsets and indexes fit the packed String state.
inline constexpr std::size_t kLoopTextLimit = std::size_t{1} << 31;

}  // namespace qv
