// The start instructions of counted and ranged loops, and the snapshots of
// loops whose state lives in registers.
#include "vm/exec.h"
#include "vm/iterators.h"
#include "vm/loop_lowering.h"

namespace qv::exec {

Result<Value, RuntimeError> for_count_start(ExecContext& ctx, const Value& count, const Value* step) {
    auto n = for_bound_integer(count, "for count");
    if (!n) return fail(ctx.vm.runtime_error(std::move(n).error(), ctx.pc));
    std::int64_t s = 1;
    if (step) {
        auto sv = for_bound_integer(*step, "for count step");
        if (!sv) return fail(ctx.vm.runtime_error(std::move(sv).error(), ctx.pc));
        s = sv.value();
    }
    auto state = for_count_state_new(n.value(), s);
    if (!state) return fail(ctx.vm.runtime_error(std::move(state).error(), ctx.pc));
    return Value::iterator(make_ref<IteratorObject>(IteratorState(state.value())));
}

Result<Value, RuntimeError> for_range_start(ExecContext& ctx, const Value& start, const Value* end,
                                            const Value& step) {
    auto a = for_bound_integer(start, "for range start");
    if (!a) return fail(ctx.vm.runtime_error(std::move(a).error(), ctx.pc));
    std::int64_t e = 0;
    if (end) {
        auto ev = for_bound_integer(*end, "for range end");
        if (!ev) return fail(ctx.vm.runtime_error(std::move(ev).error(), ctx.pc));
        e = ev.value();
    }
    auto s = for_bound_integer(step, "for range step");
    if (!s) return fail(ctx.vm.runtime_error(std::move(s).error(), ctx.pc));
    if (s.value() <= 0) return fail(ctx.vm.runtime_error("for range step must be an integer greater than 0", ctx.pc));
    IterRange range;
    range.has_end = end != nullptr;
    range.end = e;
    range.current = a.value();
    range.step = s.value();
    range.index = 0;
    range.finished = false;
    range.direction = end && e < a.value() ? -1 : 1;
    return Value::iterator(make_ref<IteratorObject>(IteratorState(range)));
}

}  // namespace qv::exec

namespace qv {

Value loop_array_snapshot(const ArrayObject& array) {
    const ValueItems& items = array.items;
    Value out = Value::new_array();
    ValueItems& snapshot = out.as_array().items;
    snapshot.reserve(items.size() + 1);
    snapshot.push_back(Value::integer(static_cast<std::int64_t>(items.size())));
    for (std::size_t i = items.size(); i-- > 0;) snapshot.push_back(items[i]);
    return out;
}

Value loop_object_snapshot(const ObjectMap& map) {
    Value out = Value::new_array();
    ValueItems& snapshot = out.as_array().items;
    snapshot.reserve(2 * map.size() + 1);
    snapshot.push_back(Value::null());
    for (std::size_t i = map.size(); i-- > 0;) {
        snapshot.push_back(map.value_at(i));
        snapshot.push_back(Value::string(map.key_at(i)));
    }
    return out;
}

bool loop_text_next(std::string_view text, std::int64_t& state, Value& key, Value& value) {
    const auto packed = static_cast<std::uint64_t>(state);
    CharCursor cursor{text, static_cast<std::size_t>(packed & 0xFFFFFFFFu), static_cast<std::int64_t>(packed >> 32)};
    auto pair = string_for_in_next(cursor);
    if (!pair) return false;
    key = std::move(pair->first);
    value = std::move(pair->second);
    state = static_cast<std::int64_t>((static_cast<std::uint64_t>(cursor.index) << 32) | cursor.offset);
    return true;
}

}  // namespace qv
