// The start instructions of counted and ranged loops.
#include "vm/exec.h"
#include "vm/iterators.h"

namespace qv::exec {

// Validates the operands of counted and ranged loops and boxes the resulting state in a heap
// iterator. The two bounds functions accept only Int operands, stop at the first bad one and
// return a plain error text. The two start functions turn that text into a runtime error at
// `ctx.pc`, or wrap the state as an Iterator value. A count without a step uses 1.
Result<IterCount> for_count_bounds(const Value& count, const Value* step) {
    auto n = for_bound_integer(count, "for count");
    if (!n) return fail(std::move(n).error());
    std::int64_t s = 1;
    if (step) {
        auto sv = for_bound_integer(*step, "for count step");
        if (!sv) return fail(std::move(sv).error());
        s = sv.value();
    }
    return for_count_state_new(n.value(), s);
}

Result<IterRange> for_range_bounds(const Value& start, const Value* end, const Value& step) {
    auto a = for_bound_integer(start, "for range start");
    if (!a) return fail(std::move(a).error());
    std::int64_t e = 0;
    if (end) {
        auto ev = for_bound_integer(*end, "for range end");
        if (!ev) return fail(std::move(ev).error());
        e = ev.value();
    }
    auto s = for_bound_integer(step, "for range step");
    if (!s) return fail(std::move(s).error());
    // The step is only a magnitude, since the direction comes from the bounds; a descending range
    // needs a positive step too.
    if (s.value() <= 0) return fail("for range step must be an integer greater than 0");
    IterRange range;
    // Without an end, `range.end` is merely 0, so `has_end` must be consulted before it.
    range.has_end = end != nullptr;
    range.end = e;
    range.current = a.value();
    range.step = s.value();
    range.index = 0;
    range.finished = false;
    // From 5 to 2 gives -1, from 2 to 5 gives 1; equal bounds or no end also give 1.
    range.direction = end && e < a.value() ? -1 : 1;
    return range;
}

Result<Value, RuntimeError> for_count_start(ExecContext& ctx, const Value& count, const Value* step) {
    auto state = for_count_bounds(count, step);
    if (!state) return fail(ctx.vm.runtime_error(std::move(state).error(), ctx.pc));
    return Value::iterator(make_ref<IteratorObject>(IteratorState(state.value())));
}

Result<Value, RuntimeError> for_range_start(ExecContext& ctx, const Value& start, const Value* end,
                                            const Value& step) {
    auto range = for_range_bounds(start, end, step);
    if (!range) return fail(ctx.vm.runtime_error(std::move(range).error(), ctx.pc));
    return Value::iterator(make_ref<IteratorObject>(IteratorState(range.value())));
}

}  // namespace qv::exec
