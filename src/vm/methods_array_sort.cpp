// Array `sort`: the elements are sorted in a copy, which replaces the
// array's contents only when sorting ends without error (a comparator may
// change the array meanwhile; those changes are overwritten).
#include <algorithm>
#include <cstdint>
#include <utility>

#include "vm/methods_array_internal.h"
#include "vm/script_callback.h"

namespace qv::array_methods {

namespace {

// The display text of `v`: a String's own text, else written into `buf`.
std::string_view display_text(const Value& v, std::string& buf) {
    if (v.is_string()) return v.text();
    buf.clear();
    value_append_string(buf, v);
    return buf;
}

// Stable and ascending by display text, byte by byte. The texts are made
// for each comparison rather than kept for the whole sort, so that memory
// stays bounded when the elements are large containers.
void sort_by_text(ValueItems& list) {
    std::string left_buf, right_buf;
    std::stable_sort(list.begin(), list.end(), [&](const Value& a, const Value& b) {
        return display_text(a, left_buf) < display_text(b, right_buf);
    });
}

// Calls the comparator for elements i < j, read where they lie.
bool compare(ScriptCallback& comparator, const ValueItems& list, std::size_t i, std::size_t j) {
    if (j > UINT32_MAX) [[unlikely]] {
        const Value both[2] = {list[i], list[j]};
        return comparator.call(both, 2);
    }
    const std::uint32_t pair[2] = {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)};
    return comparator.call_at(list.data(), pair);
}

// Bottom-up merge sort: runs of width 1, 2, 4, ... merged pairwise from the
// left. The comparator gets (next of the left run, next of the right run)
// and the left one is taken unless its result is a positive number (NaN and
// true count as positive). It is only called while both runs have elements.
Result<ValueItems, RuntimeError> sort_with(ScriptCallback& comparator, ValueItems list) {
    const std::size_t n = list.size();
    ValueItems merged(n);
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = std::min(lo + width, n);
            const std::size_t hi = std::min(mid + width, n);
            std::size_t i = lo, j = mid, out = lo;
            while (i < mid && j < hi) {
                if (!compare(comparator, list, i, j)) return comparator.failure();
                // An Int keeps its sign as a Float: no conversion needed.
                const Value& order = comparator.result();
                const bool left_first = order.is_int() ? order.as_int() <= 0 : value_to_float_lossy(order) <= 0;
                merged[out++] = left_first ? std::move(list[i++]) : std::move(list[j++]);
            }
            while (i < mid) merged[out++] = std::move(list[i++]);
            while (j < hi) merged[out++] = std::move(list[j++]);
        }
        list.swap(merged);
    }
    return list;
}

}  // namespace

CallResult sort_method(Vm& vm, const Chunk& chunk, const Value& self, std::vector<Value>& args,
                       std::uint64_t pc) {
    ValueItems list = self.as_array().items;
    if (!args.empty() && args[0].is_script_function()) {
        ScriptCallback comparator(vm, chunk, args[0], pc);
        auto sorted = sort_with(comparator, std::move(list));
        if (!sorted) return fail(std::move(sorted).error());
        self.as_array().items = std::move(*sorted);
    } else {
        sort_by_text(list);
        self.as_array().items = std::move(list);
    }
    return self;
}

}  // namespace qv::array_methods
