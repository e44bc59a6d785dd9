// Pieces the Array method family shares between its files: the index rules,
// flattening, and the methods that call script code (callbacks, sort).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vm/methods.h"

namespace qv::array_methods {

inline Value new_array(ValueItems&& items) { return value_array_from(std::move(items)); }

// Argument i, or null when the call did not pass it.
inline const Value* arg(const std::vector<Value>& args, std::size_t i) noexcept {
    return i < args.size() ? &args[i] : nullptr;
}

// `value_to_int_lossy` of argument i, or `fallback` when it is absent.
inline std::int64_t int_arg(const std::vector<Value>& args, std::size_t i, std::int64_t fallback) {
    return i < args.size() ? value_to_int_lossy(args[i]) : fallback;
}

// Relative index: i >= 0 counts from the front, a negative i from the end.
inline std::optional<std::size_t> relative_index(std::int64_t i, std::size_t n) noexcept {
    if (i >= 0) {
        auto u = static_cast<std::uint64_t>(i);
        if (u < n) return static_cast<std::size_t>(u);
        return std::nullopt;
    }
    // Negated in unsigned arithmetic so that the smallest integer works too.
    const std::uint64_t back = 0 - static_cast<std::uint64_t>(i);
    if (back <= n) return n - static_cast<std::size_t>(back);
    return std::nullopt;
}

// Clamped position: p >= 0 capped at n, a negative p counted from the end
// and stopping at 0.
inline std::size_t clamped_position(std::int64_t p, std::size_t n) noexcept {
    if (p >= 0) {
        auto u = static_cast<std::uint64_t>(p);
        return u < n ? static_cast<std::size_t>(u) : n;
    }
    const std::uint64_t back = 0 - static_cast<std::uint64_t>(p);
    return back > n ? 0 : n - static_cast<std::size_t>(back);
}

// Adds `v` to `out`: itself when `depth` is 0 or it is not an Array, else
// its elements by the same rule with depth - 1. `nesting` counts the arrays
// entered; an array that contains itself would otherwise recurse as far as
// the depth asks, so past kMaxValueDepth levels this throws ValueDepthError.
void flatten_into(ValueItems& out, const Value& v, std::int64_t depth, std::size_t nesting = 0);

// The callback methods: each, find, find_index, find_last,
// find_last_index, every, some, map, filter, reduce, reduce_right, flat_map.
enum class CallbackMethod : std::uint8_t {
    Each,
    Find,
    FindIndex,
    FindLast,
    FindLastIndex,
    Every,
    Some,
    Map,
    Filter,
    Reduce,
    ReduceRight,
    FlatMap,
};

// `receiver` is an Array.
CallResult callback_method(CallbackMethod method, Vm& vm, const Chunk& calling_chunk, const Value& receiver,
                           std::vector<Value>& args, std::uint64_t pc);

// `sort`, in place; returns the array. `self` is a held copy of the receiver.
CallResult sort_method(Vm& vm, const Chunk& calling_chunk, const Value& self, std::vector<Value>& args,
                       std::uint64_t pc);

}  // namespace qv::array_methods
