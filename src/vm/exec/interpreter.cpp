// The dispatch loop of the runnable code (ops.h): every frame of one run,
// script calls entering their callees' frames in place, until the run's
// first frame ends.
//
// The loop keeps the running frame's state in locals: its code, registers
// and the instruction pointer. The frame's saved pc (Frame::pc) is written
// only at save points, before anything that may read it: an error, the
// current span, a step outside the loop, a call. A C++ exception escaping an
// instruction (a too deep value, exhausted memory) is an error of that
// instruction, which no handler catches.
#include <limits>
#include <new>
#include <stdexcept>

#include "lang/token.h"
#include "lang/value_graph.h"
#include "platform/termination_signals.h"
#include "vm/calls.h"
#include "vm/calls_invoke.h"
#include "vm/calls_methods.h"
#include "vm/chunk_memo.h"
#include "vm/exec.h"
#include "vm/exec/blame.h"
#include "vm/exec/frames.h"
#include "vm/exec/method_calls.h"
#include "vm/exec/quick_entry.h"
#include "vm/exec/reference.h"
#include "vm/fast_binary.h"
#include "vm/iterators.h"
#include "vm/members.h"
#include "vm/vm.h"

namespace qv {

using namespace exec;

namespace {

// What an element read beyond an array's ends gives.
const Value kEmptyValue = Value::empty();

// Register writes, kept inline: the generic assignment is too big for the
// compiler to inline into the loop. The copy comes first: the destination
// may hold what the source lies in.
[[gnu::always_inline]] inline void put(Value& dst, Value&& v) noexcept {
    dst.~Value();
    ::new (&dst) Value(std::move(v));
}
[[gnu::always_inline]] inline void put(Value& dst, const Value& v) noexcept {
    Value copy(v);
    dst.~Value();
    ::new (&dst) Value(std::move(copy));
}

// A text key's entry in a table: looked for first where this site found
// it last, when the site has a hint (null: the plain search).
template <class Table>
[[gnu::always_inline]] inline auto* find_field(Table& table, const StringObject& key, KeyHint* hint) {
    return hint ? table.find_hinted(key, *hint) : table.find_inline(key);
}

// GetMember's inline answer, when it has one: an element of an array by an
// Int index (Empty beyond its ends), a plain field of an object, or a field
// of an instance this access may read (`through_this()`, asked only for a
// private field, tells whether the object was read from `this`); null
// otherwise.
template <class ThroughThis>
[[gnu::always_inline]] inline const Value* member_in_place(const Value& obj, const Value& key,
                                                           ThroughThis&& through_this, KeyHint* hint) {
    const Value* field = nullptr;
    if (key.is_string()) {
        if (obj.is(ValueKind::Object)) {
            field = find_field(std::as_const(obj.as_object().map), key.text_object(), hint);
        } else if (obj.is(ValueKind::Instance)) {
            if (const FoundField f = obj.as_instance().find_field(key.text_object(), hint);
                f && (f.is_public || through_this()))
                field = f.value;
        }
    } else if (key.is_int() && obj.is_array()) {
        const auto& items = obj.as_array().items;
        const std::int64_t i = key.as_int();
        field = i >= 0 && static_cast<std::uint64_t>(i) < items.size() ? &items[static_cast<std::size_t>(i)]
                                                                        : &kEmptyValue;
    }
    return field && !field->is_script_function() ? field : nullptr;
}

// Whether storing `v` into the container `*slot` certainly forms no cycle,
// decided without looking at the frame (stays_acyclic's inline half).
[[gnu::always_inline]] inline bool plainly_acyclic(const Value& v, const Value* slot) {
    return !value_holds_values(v) || value_store_unshared(v, *slot);
}
[[gnu::always_inline]] inline bool plainly_acyclic_field(const Value& v, const Value* slot) {
    if (!value_holds_values(v)) return true;
    note_store_into_instance(*slot, v);
    return value_store_unshared(v, *slot);
}

// The same for the callee of a Call: a bound method of an instance.
const Value* callable_instance_method(const Value& callee, const Chunk& calling) {
    if (!callee.is_bound_method()) return nullptr;
    const BoundMethodObject& method = callee.as_bound_method();
    return instance_method_field(method.receiver, *method.name, method.through_this, calling);
}

// A module object's read (builtin_module_object), its cache entry made to
// hold the one value of its kind until a global of that name (an
// extension's) renews the stamp; null for other names.
[[gnu::noinline]] const Value* cache_module_object(GlobalCacheEntry& e, std::string_view name, std::uint64_t stamp) {
    const Value* module = builtin_module_object(name);
    if (!module) return nullptr;
    e.value = const_cast<Value*>(module);
    e.storable = false;
    e.defining = nullptr;
    e.stamp = stamp;
    return module;
}

// A global as LoadName reads it: a LocalFunction with a defining chunk
// becomes a Function on that chunk.
[[gnu::always_inline]] inline Value global_value(const GlobalCacheEntry& e) {
    const Value& g = *e.value;
    if (g.is(ValueKind::LocalFunction) && e.defining) [[unlikely]]
        return Value::function(Ref<HeapObject>(const_cast<Chunk*>(e.defining)), g.function_index());
    return g;
}

// The comparison of a runnable comparison op.
TokenKind comparison_of(Op op) {
    switch (op) {
        case Op::JumpLt:
        case Op::JumpLtK: return TokenKind::Less;
        case Op::JumpLe:
        case Op::JumpLeK: return TokenKind::LessEqual;
        case Op::JumpGt:
        case Op::JumpGtK: return TokenKind::Greater;
        case Op::JumpGe:
        case Op::JumpGeK: return TokenKind::GreaterEqual;
        case Op::JumpEq:
        case Op::JumpEqK: return TokenKind::Equal;
        default: return TokenKind::NotEqual;
    }
}

// The blame a return hands its caller's Call for the result: the span of
// the return in `callee`, whose chunk the tag holds when it is not the
// caller's own (and only while something else keeps it).
[[gnu::always_inline]] inline Value return_tag(const Chunk& callee, const Chunk& caller, std::uint32_t at) {
    if (&callee == &caller) [[likely]]
        return span_tag(at);
    if (callee.ref_count() > 0 && callee.span_at(at))
        return Value::function(Ref<HeapObject>(const_cast<Chunk*>(&callee)), at);
    return Value::integer(0);
}

// One step of a count, or of a rising range with an end: its pair of Ints.
enum class CountStep : std::uint8_t { Next, Done, Overflow, Other };
[[gnu::always_inline]] inline CountStep count_step(IteratorState& state, std::int64_t& key, std::int64_t& value) {
    if (auto* count = std::get_if<IterCount>(&state)) {
        if (count->i >= count->n) return CountStep::Done;
        const std::int64_t current = count->c;
        ++count->i;
        if (count->i < count->n && __builtin_add_overflow(count->c, count->s, &count->c)) [[unlikely]]
            return CountStep::Overflow;
        key = value = current;
        return CountStep::Next;
    }
    // A range with an end, rising or (by a step above 0) falling.
    if (auto* range = std::get_if<IterRange>(&state);
        range && range->has_end && (range->direction > 0 || range->step > 0) &&
        range->index != std::numeric_limits<std::int64_t>::max()) {
        if (range->finished) return CountStep::Done;
        const std::int64_t current = range->current;
        // The step is above 0, and the distance to the end fits unsigned.
        const auto step = static_cast<std::uint64_t>(range->step);
        if (range->direction > 0) {
            if (range->end < current) {
                range->finished = true;
                return CountStep::Done;
            }
            if (static_cast<std::uint64_t>(range->end) - static_cast<std::uint64_t>(current) >= step)
                range->current = current + range->step;
            else range->finished = true;
        } else {
            if (current < range->end) {
                range->finished = true;
                return CountStep::Done;
            }
            if (static_cast<std::uint64_t>(current) - static_cast<std::uint64_t>(range->end) >= step)
                range->current = current - range->step;
            else range->finished = true;
        }
        key = range->index++;
        value = current;
        return CountStep::Next;
    }
    return CountStep::Other;
}

// An Int into a register.
[[gnu::always_inline]] inline void put_int(Value& dst, std::int64_t v) noexcept {
    if (!dst.has_heap()) [[likely]]
        ::new (&dst) Value(Value::integer(v));
    else put(dst, Value::integer(v));
}

// A loop's state registers (ops.h, kLoopStateRegisters) and their steps.
[[gnu::always_inline]] inline void put_count_state(Value* s, const IterCount& count) {
    put_int(s[0], count.n);
    put_int(s[1], 0);
    put_int(s[2], count.s);
}
[[gnu::always_inline]] inline void put_range_state(Value* s, const IterRange& range) {
    put_int(s[0], range.current);
    if (range.has_end) put_int(s[1], range.end);
    else put(s[1], Value::empty());
    put_int(s[2], range.direction > 0 ? range.step : -range.step);
    put_int(s[3], 0);
}
// Each writes its Ints over Ints.
[[gnu::always_inline]] inline void set_int(Value& v, std::int64_t i) noexcept { ::new (&v) Value(Value::integer(i)); }

enum class LoopStep : std::uint8_t { Next, Done, Failed, Walk };
// A count's step: the pair is the current value twice.
[[gnu::always_inline]] inline LoopStep count_state_step(Value* s, std::int64_t& key, std::int64_t& value,
                                                        const char*& why) {
    const std::int64_t left = s[0].as_int();
    if (left <= 0) return LoopStep::Done;
    const std::int64_t current = s[1].as_int();
    set_int(s[0], left - 1);
    if (left > 1) {
        std::int64_t following;
        if (__builtin_add_overflow(current, s[2].as_int(), &following)) [[unlikely]] {
            why = "for count step overflow";
            return LoopStep::Failed;
        }
        set_int(s[1], following);
    }
    key = value = current;
    return LoopStep::Next;
}
// A range's step: its index and value. A range with an end never passes
// it; one without fails when its value would leave the Ints.
[[gnu::always_inline]] inline LoopStep range_state_step(Value* s, std::int64_t& key, std::int64_t& value,
                                                        const char*& why) {
    const std::int64_t index = s[3].as_int();
    if (index < 0) return LoopStep::Done;
    const std::int64_t current = s[0].as_int(), step = s[2].as_int();
    bool finished = false;
    if (s[1].is_int()) {
        // The distances fit unsigned; the step's size is at most the Ints' largest.
        const std::int64_t end = s[1].as_int();
        const bool rising = step > 0;
        if (rising ? end < current : current < end) {
            set_int(s[3], -1);
            return LoopStep::Done;
        }
        const std::uint64_t size = rising ? static_cast<std::uint64_t>(step) : 0 - static_cast<std::uint64_t>(step);
        const std::uint64_t left = rising ? static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(current)
                                          : static_cast<std::uint64_t>(current) - static_cast<std::uint64_t>(end);
        if (left >= size) set_int(s[0], static_cast<std::int64_t>(static_cast<std::uint64_t>(current) +
                                                                  (rising ? size : 0 - size)));
        else finished = true;
    } else {
        std::int64_t following;
        if (__builtin_add_overflow(current, step, &following)) [[unlikely]] {
            why = "for range step overflow";
            return LoopStep::Failed;
        }
        set_int(s[0], following);
    }
    if (index == std::numeric_limits<std::int64_t>::max()) [[unlikely]] {
        why = "for range index overflow";
        return LoopStep::Failed;
    }
    set_int(s[3], finished ? -1 : index + 1);
    key = index;
    value = current;
    return LoopStep::Next;
}

// The step of the loop state at `s` of a LoopNext or LoopBack with bits k;
// Walk for a walk's iterator, which IterNext's steps take.
[[gnu::always_inline]] inline LoopStep loop_state_step(std::uint8_t k, Value* s, std::int64_t& key,
                                                       std::int64_t& value, const char*& why) {
    if (k & kLoopRange) return range_state_step(s, key, value, why);
    if (s[0].is_int()) return count_state_step(s, key, value, why);
    return LoopStep::Walk;
}

// An array literal of the registers listed, and an object literal of the
// registers at `values` under the name slots at `keys` (the code's shared
// key texts).
[[gnu::always_inline]] inline Value array_literal(const Value* regs, const std::uint32_t* list, std::uint32_t n) {
    Value array = Value::new_array();
    ValueItems& items = array.as_array().items;
    items.reserve(n);
    for (std::uint32_t k = 0; k < n; ++k) items.push_back(regs[list[k]]);
    return array;
}
Value object_literal(const RunCode& code, const Value* regs, std::uint32_t values, std::uint32_t keys,
                     std::uint32_t n) {
    ObjectMap map;
    map.reserve(n);
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t slot = code.lists[keys + k];
        const Value& v = regs[code.lists[values + k]];
        if (const Text* key = code.member_key(slot)) map.set(*key, v);
        else map.set(std::string_view(code.chunk->names.list[slot]), v);
    }
    return value_object_from_map(std::move(map));
}

// The error of a step budget spent at a jump: at the jump's instruction.
RuntimeError budget_error(const Vm& vm, const Chunk& chunk, std::uint64_t pc) {
    RuntimeError e = vm.runtime_error("step budget exhausted", pc);
    const Span* span = chunk.span_at(pc);
    e.span = span ? std::optional<Span>(*span) : std::nullopt;
    return e;
}

}  // namespace

// The slow halves of the loop's name reads and writes, out of line.
namespace {

void fill_global(const Vm& vm, GlobalCacheEntry& e, NameMap<Value>::iterator it) {
    const std::string& name = it->first;
    e.value = &it->second;
    e.storable = !(!vm.constant_names.empty() && vm.constant_names.contains(name)) && !is_reserved_constant_name(name);
    e.stamp = vm.globals_stamp();
    e.defining = nullptr;
    if (!vm.defining_chunks.empty())
        if (auto d = vm.defining_chunks.find(name); d != vm.defining_chunks.end()) e.defining = d->second.get();
}

// A name read from the globals and the built-ins, as LoadName finds it:
// false when it is found nowhere (and Empty is read).
[[gnu::noinline]] bool load_global(Vm& vm, GlobalCacheEntry& e, const std::string& name, Value& dst) {
    if (e.stamp == vm.globals_stamp()) {
        put(dst, global_value(e));
        return true;
    }
    if (auto it = vm.find_global(name); it != vm.globals.end()) {
        fill_global(vm, e, it);
        put(dst, global_value(e));
        return true;
    }
    if (auto f = builtin_function_value(name)) {
        put(dst, std::move(*f));
        return true;
    }
    if (const Value* module = cache_module_object(e, name, vm.globals_stamp())) {
        put(dst, *module);
        return true;
    }
    if (auto o = builtin_global_object(name)) {
        put(dst, std::move(*o));
        return true;
    }
    put(dst, Value::empty());
    return false;
}

// After a general store of a global: its cache entry, for the next store.
void cache_global(Vm& vm, GlobalCacheEntry& e, const std::string& name) {
    auto it = vm.find_global(name);
    if (it != vm.globals.end()) fill_global(vm, e, it);
}

// A plain global store the cache allows: false when the general store must run.
[[gnu::always_inline]] inline bool store_cached_global(const Vm& vm, GlobalCacheEntry& e, const Value& v) {
    if (e.stamp != vm.globals_stamp() || !e.storable || v.is(ValueKind::LocalFunction) ||
        e.value->is(ValueKind::LocalFunction))
        return false;
    put(*e.value, v);
    return true;
}

// A method of a kind a module registered, its arguments from the registers:
// what call_method does for it.
[[gnu::noinline]] CallResult call_registered_here(Vm& vm, const Chunk& calling, const Value& receiver,
                                                  std::string_view name, const Value* regs,
                                                  std::span<const std::uint32_t> list, std::uint64_t pc) {
    const Value held = receiver;
    std::vector<Value> args = vm.take_arg_vector();
    args.reserve(list.size());
    for (std::uint32_t r : list) args.push_back(regs[r]);
    CallResult r = vm.call_registered_method(calling, held, name, args, pc);
    vm.recycle_arg_vector(std::move(args));
    return r;
}

// The compiled instruction at ctx.pc, as the reference interpreter runs it:
// whether it jumps; its error, if any, in `err`.
[[gnu::noinline]] bool run_compiled_step(ExecContext& ctx, Deferred<RuntimeError>& err) {
    ReferenceRun run(ctx);
    RunResult step = Flow::next();
    ctx.vm.reference_step(run, ctx.chunk.code[ctx.pc], step);
    if (!step) {
        err = std::move(step).error();
        return false;
    }
    return step->kind == FlowKind::JumpTo;
}

}  // namespace

RunEnd Vm::execute(RunOutcome& out) {
    Vm& vm = *this;
    Stack& stack = *stack_;
    Frame* const entry = stack.top();
    // The running frame and what the loop reads of it at every step.
    Frame* f = nullptr;
    const RunCode* code = nullptr;
    const Chunk* chunk = nullptr;
    const RunInstr* base = nullptr;
    const RunInstr* ip = nullptr;
    Value* R = nullptr;
    const Value* K = nullptr;
    // Values the steps keep at the function's own scope: a computed goto
    // leaving a block runs no destructor of the block's values.
    Value value;   // what a return or throw gives
    Value result;  // a call's result
    Value loop_key, loop_value;  // a loop step's pair
    Value scratch;     // a step's result on its way to its register
    Value returned_tag;  // the blame a return hands its caller's Call
    Deferred<RuntimeError> err;
    bool pending = false;  // an error met by a C++ exception, to handle when the loop goes on
    // A static call on a class: the class, its member that the call's name
    // finds and that name (class_call).
    const ClassObject* static_class = nullptr;
    const Member* static_member = nullptr;
    std::string_view static_name;

#define QV_SEAT(frame_expr)                        \
    do {                                           \
        f = (frame_expr);                          \
        code = f->code;                            \
        chunk = code->chunk;                       \
        base = code->code.data();                  \
        R = f->base;                               \
        K = chunk->constants.data();               \
    } while (0)
#define QV_SAVE() (f->ip = ip)
#define QV_ORIGIN() (code->origin[ip - base])
#define QV_DISPATCH() goto* kTable[static_cast<std::uint8_t>(ip->op)]
#define QV_NEXT()     \
    do {              \
        ++ip;         \
        QV_DISPATCH(); \
    } while (0)
#define QV_FAIL(expr)      \
    do {                   \
        QV_SAVE();         \
        err = (expr);      \
        goto on_error;     \
    } while (0)
#define QV_TRY(expr)                                  \
    ({                                                \
        QV_SAVE();                                    \
        auto qv_res_ = (expr);                        \
        if (!qv_res_) [[unlikely]] {                  \
            err = std::move(qv_res_).error();         \
            goto on_error;                            \
        }                                             \
        std::move(qv_res_).value();                   \
    })
#define QV_TRY_VOID(expr)                             \
    do {                                              \
        QV_SAVE();                                    \
        auto qv_res_ = (expr);                        \
        if (!qv_res_) [[unlikely]] {                  \
            err = std::move(qv_res_).error();         \
            goto on_error;                            \
        }                                             \
    } while (0)
    // Whether a step budget is set. The Vm's address passes an empty asm:
    // else the compiler keeps the budget's address in one register at
    // every instruction's start, which each dispatch then reloads.
#define QV_BUDGET()                          \
    ({                                       \
        const Vm* qv_vm_ = this;             \
        asm("" : "+r"(qv_vm_));              \
        qv_vm_->step_budget_ != 0;           \
    })
    // A taken jump: one step of the budget, at the compiled instruction `at`.
#define QV_JUMP(target, at)                                        \
    do {                                                           \
        if (QV_BUDGET()) [[unlikely]] {                            \
            if (++steps_run_ > step_budget_) {                     \
                QV_SAVE();                                         \
                err = budget_error(vm, *chunk, (at));              \
                goto on_error;                                     \
            }                                                      \
        }                                                          \
        ip = base + (target);                                      \
        QV_DISPATCH();                                             \
    } while (0)
    // The current span is the running instruction's (what the Vm keeps of
    // the chunk of a span is read only once the span is kept).
#define QV_LIVE()            \
    do {                     \
        span_live_ = true;   \
        span_kept_ = false;  \
    } while (0)
    // A call the plan of its function lets enter the quick way.
#define QV_QUICK_CALL(function_, captured_, receiver_, way_)                                                      \
    do {                                                                                                         \
        const FunctionProto& qf_ = (function_);                                                                  \
        const auto* qm_ = static_cast<const ChunkMemo*>(qf_.chunk->runtime_memo.get());                         \
        if (qm_ && qm_->call_plan.function == &qf_ && qm_->frame_ok_stamp == frames_stamp_.value() &&            \
            !QV_BUDGET() && !exit_value && outer_run_depth + stack.depth() < kMaxRunDepth) [[likely]] {         \
            if (Frame* qe_ = enter_quick(stack, qm_->call_plan, qm_->call_plan.way_, R, list.data(), ip->c,       \
                                         (captured_), (receiver_))) [[likely]] {                                 \
                QV_SEAT(qe_);                                                                                    \
                QV_LIVE();                                                                                       \
                ip = base;                                                                                       \
                QV_DISPATCH();                                                                                   \
            }                                                                                                    \
        }                                                                                                        \
    } while (0)
    // A taken jump that may go straight on through the jumps it lands on
    // (d): the budget, when set, counts each of them, so then it lands
    // where the compiled jump does (e).
#define QV_JUMP_FAR()                                              \
    do {                                                           \
        if (QV_BUDGET()) [[unlikely]]                              \
            QV_JUMP(ip->e, QV_ORIGIN());                           \
        ip = base + ip->d;                                         \
        QV_DISPATCH();                                             \
    } while (0)
    // After a step that may have run code: the span is the frame's again,
    // and an `exit` it made ends the run.
#define QV_AFTER_CODE()                   \
    do {                                  \
        QV_LIVE();                        \
        if (exit_value) [[unlikely]]      \
            goto do_exit;                 \
    } while (0)
    // Whether the member access's object was read from `this`.
#define QV_THROUGH_THIS_OF(k, r, c, w) ((k) == kThis || ((k) == kThisByTag && register_read_from_this(*(c), (w), (r))))
#define QV_THROUGH_THIS(k, r) QV_THROUGH_THIS_OF(k, r, code, R)
    // A loop step's pair of Ints: straight into the function's own
    // variables, the common case, else stored as the compiled step stores.
#define QV_INT_PAIR(key_, value_)                                          \
    do {                                                                  \
        if ((ip->k & kIterKey) == 0 || ip->b != kNoTag) {                 \
            if ((ip->k & kIterValue) == 0 || ip->c != kNoTag) {           \
                if (ip->k & kIterKey) put_int(R[ip->b], (key_));          \
                if (ip->k & kIterValue) put_int(R[ip->c], (value_));      \
                QV_NEXT();                                                \
            }                                                             \
        }                                                                 \
        loop_key = Value::integer(key_);                                  \
        loop_value = Value::integer(value_);                              \
        goto iter_store;                                                  \
    } while (0)
    // The context of a step outside the loop.
#define QV_CONTEXT(name)                                                                                     \
    ExecContext name{*chunk, QV_ORIGIN(), vm, R, std::min(code->chunk_registers, code->window), f->cells,     \
                     f->shared_chunk, f->activation};                                                        \
    name.code = code;                                                                                        \
    name.window_slots = code->window;                                                                        \
    name.cells_own = code->mode == NameMode::Cells || code->mode == NameMode::CapturedCells || \
                     (f->flags & kFrameBoundary) != 0

#define QV_OP_LABEL(name, operands, flags) &&op_##name,
    static void* const kTable[kOpCount] = {QV_RUN_OPS(QV_OP_LABEL)};
#undef QV_OP_LABEL

    QV_SEAT(stack.top());
    ip = f->ip;
    for (;;) {
        try {
            if (pending) {
                pending = false;
                goto on_error;
            }
            QV_DISPATCH();

        // ---- loads and moves ----
        op_Move:
            put(R[ip->a], R[ip->b]);
            QV_NEXT();
        op_LoadK:
            put(R[ip->a], K[ip->d]);
            QV_NEXT();

        // ---- variables ----
        // A name's value is in its register; its blame, where the step keeps one.
#define QV_LOADED(v)                                                                     \
    do {                                                                                 \
        put(R[ip->a], (v));                                                              \
        if (ip->c != kNoTag) put(R[ip->c], writer_tag(QV_ORIGIN(), false));              \
        QV_NEXT();                                                                       \
    } while (0)
        op_GetGlobal: {
            GlobalCacheEntry& e = code->globals[ip->d];
            if (e.stamp == globals_stamp()) [[likely]]
                QV_LOADED(global_value(e));
            goto load_global_slow;
        }
        op_GetFree: {
            if (CellObject* cell = cell_at_slot(f->cells, ip->d)) QV_LOADED(cell->value);
            GlobalCacheEntry& e = code->globals[ip->d];
            if (e.stamp == globals_stamp()) [[likely]]
                QV_LOADED(global_value(e));
            goto load_global_slow;
        }
        op_GetName: {
            if (CellObject* cell = cell_at_slot(f->cells, ip->d)) QV_LOADED(cell->value);
            if (chunk->is_local(ip->d)) QV_LOADED(Value::empty());
            goto load_global_slow;
        }
        load_global_slow: {
            QV_SAVE();
            const bool found = load_global(vm, code->globals[ip->d], chunk->names.list[ip->d], R[ip->a]);
            if (ip->c != kNoTag) put(R[ip->c], writer_tag(QV_ORIGIN(), !found));
            QV_NEXT();
        }
        op_SetGlobal: {
            const Value& v = R[ip->b];
            GlobalCacheEntry& e = code->globals[ip->d];
            if (store_cached_global(vm, e, v)) QV_NEXT();
            QV_TRY_VOID(store_name(*chunk, f->shared_chunk, nullptr, ip->d, v, QV_ORIGIN()));
            cache_global(vm, e, chunk->names.list[ip->d]);
            QV_NEXT();
        }
        op_SetFree: {
            const Value& v = R[ip->b];
            if (CellObject* cell = cell_at_slot(f->cells, ip->d)) {
                put(cell->value, v);
                QV_NEXT();
            }
            GlobalCacheEntry& e = code->globals[ip->d];
            if (store_cached_global(vm, e, v)) QV_NEXT();
            QV_TRY_VOID(store_variable(*chunk, f->cells, ip->d, v, QV_ORIGIN()));
            cache_global(vm, e, chunk->names.list[ip->d]);
            QV_NEXT();
        }
        op_SetName: {
            const Value& v = R[ip->b];
            CellVector* cells = f->cells;
            const std::uint32_t slot = ip->d;
            if (chunk->is_local(slot) && slot < cells->size()) {
                Ref<CellObject>& cell = (*cells)[slot];
                if (!cell) cell = make_ref<CellObject>(Value());
                put(cell->value, v);
                QV_NEXT();
            }
            if (CellObject* cell = cell_at_slot(cells, slot)) {
                put(cell->value, v);
                QV_NEXT();
            }
            GlobalCacheEntry& e = code->globals[slot];
            if (!chunk->is_local(slot) && store_cached_global(vm, e, v)) QV_NEXT();
            QV_TRY_VOID(store_name(*chunk, f->shared_chunk, cells, slot, v, QV_ORIGIN()));
            if (!chunk->is_local(slot) && !cell_at_slot(cells, slot)) cache_global(vm, e, chunk->names.list[slot]);
            QV_NEXT();
        }

        // ---- arithmetic and logic ----
        {
            const Value* lhs;
            const Value* rhs;
        op_Binary:
            lhs = &R[ip->b];
            rhs = &R[ip->c];
            goto binary_any;
        op_BinaryK:
            lhs = &R[ip->b];
            rhs = &K[ip->e];
        binary_any: {
            if (fast_binary(ip->k, *lhs, *rhs, scratch)) {
                put(R[ip->a], std::move(scratch));
                QV_NEXT();
            }
            goto binary_slow;
        }
#define QV_ARITHMETIC(name, token)                                                              \
    op_##name:                                                                                  \
        lhs = &R[ip->b];                                                                        \
        rhs = &R[ip->c];                                                                        \
        goto arith_##name;                                                                      \
    op_##name##K:                                                                               \
        lhs = &R[ip->b];                                                                        \
        rhs = &K[ip->e];                                                                        \
    arith_##name : {                                                                            \
        if (lhs->is_int() && rhs->is_int()) [[likely]] {                                        \
            put(R[ip->a], Value::integer(int_arithmetic<token>(lhs->as_int(), rhs->as_int()))); \
            QV_NEXT();                                                                          \
        }                                                                                       \
        if (double_arithmetic<token>(*lhs, *rhs, scratch)) {                                    \
            put(R[ip->a], std::move(scratch));                                                  \
            QV_NEXT();                                                                          \
        }                                                                                       \
        goto binary_slow;                                                                       \
    }
            QV_ARITHMETIC(Add, TokenKind::Plus)
            QV_ARITHMETIC(Sub, TokenKind::Minus)
            QV_ARITHMETIC(Mul, TokenKind::Multiply)
#undef QV_ARITHMETIC
#define QV_COMPARISON(name, token)                                                                 \
    op_##name:                                                                                     \
        lhs = &R[ip->b];                                                                           \
        rhs = &R[ip->c];                                                                           \
        goto compare_##name;                                                                       \
    op_##name##K:                                                                                  \
        lhs = &R[ip->b];                                                                           \
        rhs = &K[ip->e];                                                                           \
    compare_##name : {                                                                             \
        if (lhs->is_int() && rhs->is_int()) [[likely]] {                                           \
            put(R[ip->a], Value::boolean(int_comparison<token>(lhs->as_int(), rhs->as_int())));    \
            QV_NEXT();                                                                             \
        }                                                                                          \
        bool holds;                                                                                \
        if (double_comparison<token>(*lhs, *rhs, holds)) {                                         \
            put(R[ip->a], Value::boolean(holds));                                                  \
            QV_NEXT();                                                                             \
        }                                                                                          \
        if (fast_binary(static_cast<std::uint8_t>(token), *lhs, *rhs, scratch)) {                  \
            put(R[ip->a], std::move(scratch));                                                     \
            QV_NEXT();                                                                             \
        }                                                                                          \
        goto binary_slow;                                                                          \
    }
            QV_COMPARISON(Lt, TokenKind::Less)
            QV_COMPARISON(Le, TokenKind::LessEqual)
            QV_COMPARISON(Gt, TokenKind::Greater)
            QV_COMPARISON(Ge, TokenKind::GreaterEqual)
            QV_COMPARISON(Eq, TokenKind::Equal)
            QV_COMPARISON(Ne, TokenKind::NotEqual)
#undef QV_COMPARISON
        binary_slow: {
            // The general operation (ip->k is its operator); a failure is
            // worded from the operands' sources.
            QV_SAVE();
            {
                Result<Value> r = apply_binary(ip->k, *lhs, *rhs);
                if (!r) [[unlikely]] {
                    err = binary_failure(vm, *code, R, QV_ORIGIN(), *lhs, *rhs, std::move(r).error());
                    goto on_error;
                }
                scratch = std::move(r).value();
            }
            put(R[ip->a], std::move(scratch));
            QV_NEXT();
        }
        }
        op_IncDec: {
            const Value& v = R[ip->b];
            if (v.is_int()) [[likely]] {
                std::int64_t r;
                if (!__builtin_add_overflow(v.as_int(), static_cast<std::int64_t>(static_cast<std::int8_t>(ip->k)),
                                            &r)) {
                    put(R[ip->a], Value::integer(r));
                    QV_NEXT();
                }
            }
            scratch = QV_TRY(exec::inc_dec(vm, v, static_cast<std::int8_t>(ip->k), QV_ORIGIN()));
            put(R[ip->a], std::move(scratch));
            QV_NEXT();
        }
        op_Not: {
            const Value& v = R[ip->b];
            put(R[ip->a], Value::boolean(!(v.is_bool() ? v.as_bool() : value_truthy(v))));
            QV_NEXT();
        }
        op_BitNot: {
            std::int64_t bits;
            {
                auto i = value_to_int(R[ip->b]);
                if (!i) QV_FAIL(runtime_error(std::move(i).error(), QV_ORIGIN()));
                bits = i.value();
            }
            put(R[ip->a], Value::integer(~bits));
            QV_NEXT();
        }

        // ---- jumps ----
        op_Jump:
            QV_JUMP_FAR();
        op_JumpIfFalse: {
            const Value& c = R[ip->a];
            if (!(c.is_bool() ? c.as_bool() : value_truthy(c))) QV_JUMP_FAR();
            QV_NEXT();
        }
        op_JumpIfTrue: {
            const Value& c = R[ip->a];
            if (c.is_bool() ? c.as_bool() : value_truthy(c)) QV_JUMP_FAR();
            QV_NEXT();
        }
        op_JumpIfNullish:
            if (R[ip->a].is_null_or_empty()) QV_JUMP_FAR();
            QV_NEXT();
        {
            // A comparison and the jump after it, which is the compiled
            // instruction after the comparison's.
            const Value* lhs;
            const Value* rhs;
            bool holds;
#define QV_COMPARE_JUMP(name, token)                                                   \
    op_Jump##name:                                                                     \
        lhs = &R[ip->a];                                                               \
        rhs = &R[ip->b];                                                               \
        goto jump_##name;                                                              \
    op_Jump##name##K:                                                                  \
        lhs = &R[ip->a];                                                               \
        rhs = &K[ip->e];                                                               \
    jump_##name:                                                                       \
        if (lhs->is_int() && rhs->is_int()) [[likely]] {                               \
            holds = int_comparison<token>(lhs->as_int(), rhs->as_int());               \
        } else if (!double_comparison<token>(*lhs, *rhs, holds)) {                     \
            goto compare_jump_slow;                                                    \
        }                                                                              \
        if (holds == ((ip->k & 1) != 0)) QV_JUMP(ip->d, QV_ORIGIN() + 1);              \
        QV_NEXT();
            QV_COMPARE_JUMP(Lt, TokenKind::Less)
            QV_COMPARE_JUMP(Le, TokenKind::LessEqual)
            QV_COMPARE_JUMP(Gt, TokenKind::Greater)
            QV_COMPARE_JUMP(Ge, TokenKind::GreaterEqual)
            QV_COMPARE_JUMP(Eq, TokenKind::Equal)
            QV_COMPARE_JUMP(Ne, TokenKind::NotEqual)
#undef QV_COMPARE_JUMP
        compare_jump_slow: {
            const auto token = static_cast<std::uint8_t>(comparison_of(ip->op));
            if (!fast_binary(token, *lhs, *rhs, result)) {
                QV_SAVE();
                Result<Value> r = apply_binary(token, *lhs, *rhs);
                if (!r) [[unlikely]] {
                    err = binary_failure(vm, *code, R, QV_ORIGIN(), *lhs, *rhs, std::move(r).error());
                    goto on_error;
                }
                result = std::move(r).value();
            }
            holds = result.is_bool() ? result.as_bool() : value_truthy(result);
            result = Value();
            if (holds == ((ip->k & 1) != 0)) QV_JUMP(ip->d, QV_ORIGIN() + 1);
            QV_NEXT();
        }
        }

        // ---- members ----
        {
            const Value* key;
            KeyHint* hint;
        op_GetMember:
            key = &R[ip->c];
            hint = nullptr;
            goto get_member;
        op_GetField:
            key = &K[ip->e];
            hint = &code->field_sites[ip->d].hint;
        get_member: {
            const Value& obj = R[ip->b];
            if (const Value* field = member_in_place(
                    obj, *key, [k = ip->k, r = ip->b, c = code, w = R] { return QV_THROUGH_THIS_OF(k, r, c, w); },
                    hint)) {
                put(R[ip->a], *field);
                QV_NEXT();
            }
            // The general read may go through a module's member reader.
            QV_SAVE();
            {
                auto r = get_member(obj, *key, QV_THROUGH_THIS(ip->k, ip->b));
                if (!r) QV_FAIL(runtime_error(std::move(r).error(), QV_ORIGIN()));
                scratch = std::move(r).value();
            }
            put(R[ip->a], std::move(scratch));
            QV_AFTER_CODE();
            QV_NEXT();
        }
        op_SetMember:
            key = &R[ip->b];
            hint = nullptr;
            goto set_member;
        op_SetField:
            key = &K[ip->e];
            hint = &code->field_sites[ip->d].hint;
        set_member: {
            const Value* target = &R[ip->a];
            const Value& obj = *target;
            const Value& val = R[ip->c];
            // A string key on a plain object, inline: set_member's object case.
            if (obj.is(ValueKind::Object) && key->is_string()) {
                bool acyclic = plainly_acyclic(val, target);
                if (!acyclic) {
                    QV_SAVE();
                    QV_CONTEXT(ctx);
                    acyclic = stays_acyclic_shared(ctx, val, target, ctx.pc);
                }
                if (acyclic) {
                    MapObject& target_object = obj.as_object();
                    if (Value* field = find_field(target_object.map, key->text_object(), hint)) put(*field, val);
                    else target_object.map.set(key->text_ref(), Value(val));
                    QV_NEXT();
                }
            } else if (obj.is(ValueKind::Instance) && key->is_string()) {
                // An existing field of an instance that this access may write.
                bool acyclic = plainly_acyclic_field(val, target);
                if (!acyclic) {
                    QV_SAVE();
                    QV_CONTEXT(ctx);
                    acyclic = stays_acyclic_shared(ctx, val, target, ctx.pc);
                }
                if (acyclic) {
                    const FoundField field = obj.as_instance().find_field(key->text_object(), hint);
                    if (field && (field.is_public || QV_THROUGH_THIS(ip->k, ip->a))) {
                        put(*field.value, val);
                        QV_NEXT();
                    }
                }
            } else if (obj.is_array() && key->is_int()) {
                // An element within the array.
                ValueItems& items = obj.as_array().items;
                const std::int64_t i = key->as_int();
                if (i >= 0 && static_cast<std::uint64_t>(i) < items.size()) {
                    bool acyclic = plainly_acyclic(val, target);
                    if (!acyclic) {
                        QV_SAVE();
                        QV_CONTEXT(ctx);
                        acyclic = stays_acyclic_shared(ctx, val, target, ctx.pc);
                    }
                    if (acyclic) {
                        put(items[static_cast<std::size_t>(i)], val);
                        QV_NEXT();
                    }
                }
            }
            QV_SAVE();
            QV_CONTEXT(ctx);
            QV_TRY_VOID(exec::set_member(ctx, obj, *key, val, QV_THROUGH_THIS(ip->k, ip->a)));
            QV_NEXT();
        }
        }

        // ---- calls ----
        op_Method: {
            // A method call's member read: a mark in place of the bound
            // method, for the Call that alone reads it. Every other answer,
            // and every error, is the member read's own.
            const MethodSite& site = code->method_sites[ip->d];
            const Value& name = K[site.key_constant];
            const Value& object = R[ip->b];
            const void* mark =
                method_site_mark(site, object, name.text_object(), *chunk,
                                 [k = ip->k, r = ip->b, c = code, w = R] { return QV_THROUGH_THIS_OF(k, r, c, w); });
            if (mark) {
                put(R[ip->a], Value::method_mark(ip->b, mark));
                QV_NEXT();
            }
            QV_SAVE();
            const bool through_this = QV_THROUGH_THIS(ip->k, ip->b);
            if (method_site_registered_calls(site, vm, object, name.text_object(), through_this)) {
                put(R[ip->a], Value::method_mark(ip->b, method_site_as_mark(site)));
                QV_NEXT();
            }
            {
                auto r = get_member(object, name, through_this);
                if (!r) QV_FAIL(runtime_error(std::move(r).error(), QV_ORIGIN()));
                scratch = std::move(r).value();
            }
            put(R[ip->a], std::move(scratch));
            QV_AFTER_CODE();
            QV_NEXT();
        }
        op_Call: {
            // Every way on from here calls out of line or enters a frame.
            QV_SAVE();
            const Value& callee = R[ip->b];
            const std::span<const std::uint32_t> list(code->lists.data() + ip->d, ip->c);
            // A script function: the callee register holds it (and so its
            // chunk) throughout the call.
            const Chunk* fchunk = chunk;
            const CellVector* captured = nullptr;
            std::uint32_t index = callee.function_index();
            if (callee.is(ValueKind::Function)) [[likely]] {
                fchunk = &callee.chunk();
            } else if (callee.is(ValueKind::Closure)) {
                const ClosureObject& closure = callee.as_closure();
                fchunk = &closure.chunk_as();
                captured = &closure.cells;
                index = closure.function_index;
            } else if (!callee.is(ValueKind::LocalFunction)) {
                goto call_other;
            }
            {
                if (index < fchunk->functions.size()) {
                    QV_QUICK_CALL(fchunk->functions[index], captured, nullptr, plain);
                    if (Frame* entered = enter_call(fchunk->functions[index], R, list, nullptr, captured, err)) {
                        QV_SEAT(entered);
                        QV_LIVE();
                        ip = base;
                        QV_DISPATCH();
                    }
                    if (err) goto on_error;
                }
                result = QV_TRY(invoke_script(
                    *fchunk, index, list.size(), [regs = R, list](std::size_t i) { return regs[list[i]]; }, [] {}, std::nullopt,
                    captured, QV_ORIGIN()));
                goto call_finish;
            }
        }
        call_other: {
            const Value& callee = R[ip->b];
            const std::span<const std::uint32_t> list(code->lists.data() + ip->d, ip->c);
            if (callee.is_method_mark()) goto method_call;
            if (callee.is(ValueKind::ExtensionFunction)) {
                // The arguments are read from the registers, before the
                // extension runs anything.
                result = QV_TRY(call_extension_function_at(vm, callee, R, list, QV_ORIGIN()));
                goto call_finish;
            }
            if (const Value* method = callable_instance_method(callee, *chunk)) {
                // A method of an instance that this call may reach: what the
                // instance row of call_method does, from the registers.
                const Value& receiver = callee.as_bound_method().receiver;
                HeapObject* held = receiver.as_instance().methods_chunk.get();
                const Chunk& fchunk = held ? as_chunk(*held) : *chunk;
                const std::uint32_t index = method->function_index();
                if (index < fchunk.functions.size()) {
                    QV_QUICK_CALL(fchunk.functions[index], nullptr, &receiver, with_receiver);
                    if (Frame* entered = enter_call(fchunk.functions[index], R, list, &receiver, nullptr, err)) {
                        QV_SEAT(entered);
                        QV_LIVE();
                        ip = base;
                        QV_DISPATCH();
                    }
                    if (err) goto on_error;
                }
                const Value held_receiver = receiver;
                result = QV_TRY(invoke_script(
                    fchunk, index, list.size(), [regs = R, list](std::size_t i) { return regs[list[i]]; }, [] {},
                    Value(held_receiver), nullptr, QV_ORIGIN()));
                goto call_finish;
            }
            if (callee.is_bound_method() && callee.as_bound_method().receiver.is_class()) {
                // What call_method does for a class, from the registers.
                const BoundMethodObject& method = callee.as_bound_method();
                static_class = &method.receiver.as_class();
                static_name = method.name->view();
                static_member = static_class->members.find(static_name);
                goto class_call;
            }
            {
                std::vector<Value> args = take_arg_vector();
                args.reserve(list.size());
                for (std::uint32_t r : list) args.push_back(R[r]);
                result = QV_TRY(call_value(*chunk, callee, std::move(args), QV_ORIGIN()));
            }
            goto call_finish;
        }
        method_call: {
            // The Call of a method call with its mark: what calling the
            // bound method would do, the receiver read from the object's
            // register. The class's method found by the member read is the
            // one a call by its name reaches unless the arguments wrote a
            // field of that name.
            const Value& mark = R[ip->b];
            const Value& receiver = R[mark.method_mark_register()];
            const void* found = mark.method_mark_method();
            const std::span<const std::uint32_t> list(code->lists.data() + ip->d, ip->c);
            if (reinterpret_cast<std::uintptr_t>(found) & 1) goto method_call_builtin;
            const auto* method = static_cast<const Member*>(found);
            if (receiver.as_instance().fields_hide_methods) [[unlikely]]
                goto method_call_bound;
            HeapObject* held = receiver.as_instance().methods_chunk.get();
            const Chunk& fchunk = held ? as_chunk(*held) : *chunk;
            const std::uint32_t index = method->value.function_index();
            if (index < fchunk.functions.size()) {
                QV_QUICK_CALL(fchunk.functions[index], nullptr, &receiver, with_receiver);
                if (Frame* entered = enter_call(fchunk.functions[index], R, list, &receiver, nullptr, err)) {
                    QV_SEAT(entered);
                    QV_LIVE();
                    ip = base;
                    QV_DISPATCH();
                }
                if (err) goto on_error;
            }
            const Value held_receiver = receiver;
            result = QV_TRY(invoke_script(
                fchunk, index, list.size(), [regs = R, list](std::size_t i) { return regs[list[i]]; }, [] {}, Value(held_receiver),
                nullptr, QV_ORIGIN()));
            goto call_finish;
        }
        method_call_builtin: {
            // A method of a built-in kind, or of an object's field: the mark
            // holds the site.
            const Value& mark = R[ip->b];
            const MethodSite& site =
                *reinterpret_cast<const MethodSite*>(static_cast<const char*>(mark.method_mark_method()) - 1);
            const Value& receiver = R[mark.method_mark_register()];
            const StringObject& name = K[site.key_constant].text_object();
            const std::span<const std::uint32_t> list(code->lists.data() + ip->d, ip->c);
            if (receiver.is(ValueKind::ExtensionObject)) {
                result = QV_TRY(call_extension_method_at(vm, receiver, name.view(), R, list, QV_ORIGIN()));
                goto call_finish;
            }
            if (receiver.is_array() && site.inline_method == InlineMethod::Push && list.size() == 1) {
                // An array's push of one value, as the method does it: the
                // result is the array.
                if (value_holds_values(R[list[0]])) note_store_into_array(receiver.as_array());
                receiver.as_array().items.push_back(R[list[0]]);
                result = receiver;
                goto call_finish;
            }
            // An object's field of the method's name holding a script function
            // is what the call runs (below); every other case of these kinds
            // runs the kind's method, whose commonest cases are done here.
            const Value* object_field =
                receiver.is_object() ? method_site_object_field(site, receiver.as_object().map, name) : nullptr;
            if (site.inline_method != InlineMethod::None && !(object_field && object_field->is_script_function()) &&
                builtin_method_inline(site.inline_method, receiver, R, list, result))
                goto call_finish;
            if (receiver.is_array() || receiver.is_string() || receiver.is_int() || receiver.is_float() ||
                receiver.is_object()) {
                const Value held = receiver;
                std::vector<Value> args = take_arg_vector();
                args.reserve(list.size());
                for (std::uint32_t r : list) args.push_back(R[r]);
                if (object_field && object_field->is_script_function()) {
                    result = QV_TRY(call_method(*chunk, held, name.view(), false, std::move(args), QV_ORIGIN()));
                    goto call_finish;
                }
                QV_SAVE();
                CallResult r = call_builtin_method(vm, *chunk, held, name.view(), args, QV_ORIGIN());
                recycle_arg_vector(std::move(args));
                result = QV_TRY(std::move(r));
                goto call_finish;
            }
            if (receiver.is_class()) {
                // A static call: what call_method does for a class.
                static_class = &receiver.as_class();
                static_member = method_site_class_member(site, *static_class, name);
                static_name = name.view();
                goto class_call;
            }
            if (receiver.is(ValueKind::Math) && math_method_inline(site.inline_method, R, list, result))
                goto call_finish;
            goto method_call_bound;
        }
        method_call_bound: {
            // The bound method the member read would have made, called as
            // the Call's own step.
            const MethodSite& site = code->method_sites[code->lists[ip->d - 1]];
            const Value& key = K[site.key_constant];
            const std::uint32_t object = site.object;
            const std::span<const std::uint32_t> list(code->lists.data() + ip->d, ip->c);
            if (!R[object].is(ValueKind::Instance)) {
                // A method of a kind a module registered.
                result = QV_TRY(call_registered_here(vm, *chunk, R[object], key.text(), R, list, QV_ORIGIN()));
                goto call_finish;
            }
            const bool through_this = QV_THROUGH_THIS(site.this_kind, object);
            put(R[ip->b], Value::bound_method(make_ref<BoundMethodObject>(key.text_ref(), R[object], through_this)));
            goto op_Call;
        }
        class_call: {
            // A static call on a class, as class_static_call makes it: the
            // new instance, and the class's member that the call's name
            // finds, when it holds a script function, run in place with the
            // instance as `this`. The frame keeps the instance for its
            // return (constructor_result).
            QV_SAVE();
            const std::span<const std::uint32_t> list(code->lists.data() + ip->d, ip->c);
            auto args_vector = [this, regs = R, list] {
                std::vector<Value> args = take_arg_vector();
                args.reserve(list.size());
                for (std::uint32_t r : list) args.push_back(regs[r]);
                return args;
            };
            const Chunk* methods = class_methods_chunk(*static_class, *chunk);
            if (!methods) [[unlikely]] {
                result = QV_TRY(class_static_call(vm, *chunk, nullptr, static_class->name, *static_class, static_name,
                                                  args_vector(), QV_ORIGIN()));
                goto call_finish;
            }
            result = make_class_instance(static_class->name, *static_class, *methods);
            if (static_member && static_member->value.is_script_function()) {
                const std::uint32_t index = static_member->value.function_index();
                if (index < methods->functions.size()) {
                    if (Frame* entered = enter_call(methods->functions[index], R, list, &result, nullptr, err)) {
                        entered->receiver = std::move(result);
                        entered->flags |= kFrameConstructs;
                        QV_SEAT(entered);
                        QV_LIVE();
                        ip = base;
                        QV_DISPATCH();
                    }
                    if (err) goto on_error;
                }
            }
            result = QV_TRY(class_member_call(vm, *methods, std::move(result), static_member, args_vector(),
                                              QV_ORIGIN()));
            goto call_finish;
        }
        call_finish: {
            // After a script call the current span is the callee's last one,
            // maybe in a chunk this run does not hold: the result's blame.
            if (ip->e != kNoTag) put(R[ip->e], call_span_tag(*chunk, QV_ORIGIN()));
            put(R[ip->a], std::move(result));
            QV_AFTER_CODE();
            QV_NEXT();
        }
        // A frame with nothing more to undo than its registers returns into
        // its caller's Call straight away, when that keeps no blame.
#define QV_QUICK_RETURN(v)                                                                          \
    do {                                                                                            \
        if (f->flags == 0) [[likely]] {                                                             \
            const Frame* caller_ = f->below;                                                        \
            const RunInstr* call = caller_->ip;                                                     \
            if (call->e != kNoTag) [[unlikely]]                                                     \
                put(caller_->base[call->e], return_tag(*chunk, *caller_->code->chunk, QV_ORIGIN())); \
            put(caller_->base[call->a], v);                                                         \
            goto quick_end;                                                                         \
        }                                                                                           \
    } while (0)
        op_Return: {
            Value& v = R[ip->a];
            QV_QUICK_RETURN(std::move(v));
            value = std::move(v);
            v.clear_to_empty();
            QV_SAVE();
            goto do_return;
        }
        op_ReturnK:
            QV_QUICK_RETURN(K[ip->d]);
            value = K[ip->d];
            QV_SAVE();
            goto do_return;
        quick_end: {
            Frame* caller = f->below;
            for (const std::uint32_t *r = code->lists.data() + ip->e, *end = r + ip->c; r != end; ++r)
                R[*r].clear_to_empty();
            if (f->activation) [[unlikely]]
                f->activation = Ref<ActivationObject>();
            stack.release(R, code->window, false);
            stack.pop_frame();
            QV_SEAT(caller);
            ip = f->ip;
            QV_NEXT();
        }
        op_End:
            value = Value::empty();
            QV_SAVE();
            if (f == entry) [[unlikely]]
                return RunEnd::Ended;
            goto do_return;
        do_return: {
            if (f->flags & kFrameConstructs) [[unlikely]]
                constructor_result(f->receiver, value);
            if (f == entry) [[unlikely]] {
                out.value = std::move(value);
                return RunEnd::Returned;
            }
            // Back in the caller, at its Call, whose result's blame is the
            // span of the callee's return.
            Frame* caller = f->below;
            const RunInstr& call = *caller->ip;
            if (call.e != kNoTag) [[unlikely]]
                returned_tag = return_tag(*chunk, *caller->code->chunk, code->origin[f->at()]);
            stack.end_frame(*f);
            QV_SEAT(caller);
            ip = f->ip;
            put(R[ip->a], std::move(value));
            if (ip->e != kNoTag) [[unlikely]]
                put(R[ip->e], std::move(returned_tag));
            QV_NEXT();
        }
        op_Throw:
            value = R[ip->a];
            QV_SAVE();
            goto do_throw;
        op_TryBegin:
            stack.push_handler(*f, Handler{ip->d, ip->e});
            QV_NEXT();
        op_TryEnd:
            if (stack.has_handlers(*f)) stack.handlers.pop_back();
            QV_NEXT();

        // ---- literals and closures ----
        op_MakeArray:
            put(R[ip->a], array_literal(R, code->lists.data() + ip->d, ip->c));
            QV_NEXT();
        op_MakeObject:
            put(R[ip->a], object_literal(*code, R, ip->d, ip->e, ip->c));
            QV_NEXT();
        op_MakeFunction: {
            QV_SAVE();
            QV_CONTEXT(ctx);
            put(R[ip->a], QV_TRY(make_function(ctx, ip->d)));
            QV_NEXT();
        }

        // ---- loops ----
        op_IterNext: {
            const Value& it = R[ip->a];
            if (!it.is_iterator()) [[unlikely]]
                QV_FAIL(runtime_error("for loop internal iterator status is invalid", QV_ORIGIN()));
            IteratorState& state = it.as_iterator().state;
            // A count, or a rising range with an end: its pair of Ints here.
            std::int64_t key_int, value_int;
            switch (count_step(state, key_int, value_int)) {
                case CountStep::Done: QV_JUMP_FAR();
                case CountStep::Overflow: QV_FAIL(runtime_error("for count step overflow", QV_ORIGIN()));
                case CountStep::Next: QV_INT_PAIR(key_int, value_int);
                case CountStep::Other:
                    if (ip->b != kNoTag || !(ip->k & kIterKey))
                        if (ip->c != kNoTag || !(ip->k & kIterValue)) goto iter_pairs;
                    goto iter_general;
            }
        iter_pairs:
            // The next pair of a list made up front (an array's, an
            // object's), straight into the function's own variables.
            if (auto* list = std::get_if<IterPairList>(&state)) {
                if (list->position >= list->pairs.size()) QV_JUMP_FAR();
                const auto& pair = list->pairs[list->position++];
                if (ip->k & kIterKey) put(R[ip->b], pair.first);
                if (ip->k & kIterValue) put(R[ip->c], pair.second);
                QV_NEXT();
            }
        iter_general: {
                QV_SAVE();
                bool done;
                {
                    auto next = iterator_next(state);
                    if (!next) QV_FAIL(runtime_error(std::move(next).error(), QV_ORIGIN()));
                    done = !next.value();
                    if (!done) {
                        loop_key = std::move(next.value()->first);
                        loop_value = std::move(next.value()->second);
                    }
                }
                if (done) QV_JUMP_FAR();
                goto iter_store;
            }
        }
        iter_store: {
            const Instruction& compiled = chunk->code[QV_ORIGIN()];
            if (ip->k & kIterKey) {
                if (ip->b != kNoTag) put(R[ip->b], std::move(loop_key));
                else QV_TRY_VOID(store_variable(*chunk, f->cells, compiled.a, std::move(loop_key), QV_ORIGIN()));
            }
            if (ip->k & kIterValue) {
                if (ip->c != kNoTag) put(R[ip->c], std::move(loop_value));
                else QV_TRY_VOID(store_variable(*chunk, f->cells, compiled.b, std::move(loop_value), QV_ORIGIN()));
            }
            // What was not stored is dropped now.
            loop_key = Value();
            loop_value = Value();
            QV_NEXT();
        }

        // A loop whose state is in registers: a count's and a range's
        // steps here, a walk's through its iterator as IterNext takes them.
        // (Each result lives in an inner block: the dispatch's computed goto
        // may not leave the scope of a value with a destructor.)
        op_CountStart: {
            {
                auto bounds = for_count_bounds(R[ip->b], ip->c != kNoTag ? &R[ip->c] : nullptr);
                if (!bounds) [[unlikely]]
                    QV_FAIL(runtime_error(std::move(bounds).error(), QV_ORIGIN()));
                put_count_state(R + ip->a, bounds.value());
            }
            QV_NEXT();
        }
        op_EachStart: {
            const Value& source = R[ip->b];
            if (source.is_int()) {
                {
                    auto bounds = for_count_state_new(source.as_int(), 1);
                    if (!bounds) [[unlikely]]
                        QV_FAIL(runtime_error(std::move(bounds).error(), QV_ORIGIN()));
                    put_count_state(R + ip->a, bounds.value());
                }
                QV_NEXT();
            }
            QV_SAVE();
            {
                auto it = iterator_for_value(source);
                if (!it) [[unlikely]]
                    QV_FAIL(runtime_error(std::move(it).error(), QV_ORIGIN()));
                put(R[ip->a], std::move(it).value());
            }
            QV_NEXT();
        }
        op_RangeStart: {
            {
                auto bounds = for_range_bounds(R[ip->b], ip->d != kNoTag ? &R[ip->d] : nullptr, R[ip->c]);
                if (!bounds) [[unlikely]]
                    QV_FAIL(runtime_error(std::move(bounds).error(), QV_ORIGIN()));
                put_range_state(R + ip->a, bounds.value());
            }
            QV_NEXT();
        }
        op_LoopNext: {
            std::int64_t key_int, value_int;
            const char* why = nullptr;
            switch (loop_state_step(ip->k, R + ip->a, key_int, value_int, why)) {
                case LoopStep::Next: QV_INT_PAIR(key_int, value_int);
                case LoopStep::Done: QV_JUMP_FAR();
                case LoopStep::Failed: QV_FAIL(runtime_error(why, QV_ORIGIN()));
                case LoopStep::Walk: goto op_IterNext;
            }
        }
        op_LoopBack: {
            if (QV_BUDGET()) [[unlikely]]
                QV_JUMP(ip->e - 1, QV_ORIGIN());
            std::int64_t key_int, value_int;
            const char* why = nullptr;
            const LoopStep taken = loop_state_step(ip->k, R + ip->a, key_int, value_int, why);
            if (taken == LoopStep::Walk) goto op_IterLoop;
            if (taken == LoopStep::Done) {
                ip = base + ip->d;
                QV_DISPATCH();
            }
            if (taken == LoopStep::Failed) [[unlikely]] {
                ip = base + ip->e - 1;
                QV_FAIL(runtime_error(why, QV_ORIGIN()));
            }
            if (ip->k & kIterKey) put_int(R[ip->b], key_int);
            if (ip->k & kIterValue) put_int(R[ip->c], value_int);
            ip = base + ip->e;
            QV_DISPATCH();
        }

        op_IterLoop: {
            // The loop's jump back and its next step in one. Under a step
            // budget, and for every iterator but a count or a rising range,
            // the jump lands on the IterNext as the compiled one does.
            if (QV_BUDGET()) [[unlikely]]
                QV_JUMP(ip->e - 1, QV_ORIGIN());
            const Value& it = R[ip->a];
            if (!it.is_iterator()) [[unlikely]]
                goto iter_loop_head;
            std::int64_t key_int, value_int;
            switch (count_step(it.as_iterator().state, key_int, value_int)) {
                case CountStep::Next: break;
                case CountStep::Done:
                    ip = base + ip->d;
                    QV_DISPATCH();
                case CountStep::Overflow:
                    ip = base + ip->e - 1;
                    QV_FAIL(runtime_error("for count step overflow", QV_ORIGIN()));
                case CountStep::Other: {
                    auto* list = std::get_if<IterPairList>(&it.as_iterator().state);
                    if (!list) goto iter_loop_head;
                    if (list->position >= list->pairs.size()) {
                        ip = base + ip->d;
                        QV_DISPATCH();
                    }
                    const auto& pair = list->pairs[list->position++];
                    if (ip->k & kIterKey) put(R[ip->b], pair.first);
                    if (ip->k & kIterValue) put(R[ip->c], pair.second);
                    ip = base + ip->e;
                    QV_DISPATCH();
                }
            }
            if (ip->k & kIterKey) put_int(R[ip->b], key_int);
            if (ip->k & kIterValue) put_int(R[ip->c], value_int);
            ip = base + ip->e;
            QV_DISPATCH();
        iter_loop_head:
            ip = base + ip->e - 1;
            QV_DISPATCH();
        }

        // ---- the rest ----
        op_Print: {
            const Value& v = R[ip->a];
            QV_SAVE();
            {
                const TerminationOutputUse change(output, TerminationOutputUse::kChange);
                if (v.is_empty()) output += "empty";
                else if (v.is_string()) output += v.text();
                else output += value_display_text(v);
                if (ip->k == 1) output += '\n';
            }
            QV_NEXT();
        }
        op_Tag:
            if (ip->b != kNoTag) put(R[ip->a], R[ip->b]);
            else put(R[ip->a], Value::integer(ip->e));
            QV_NEXT();
        op_Step: {
            // The compiled instruction itself, as the reference interpreter
            // runs it.
            QV_SAVE();
            QV_CONTEXT(ctx);
            const bool jumps = run_compiled_step(ctx, err);
            if (err) goto on_error;
            QV_AFTER_CODE();
            if (jumps) QV_JUMP(ip->d, QV_ORIGIN());
            QV_NEXT();
        }

        // ---- ends of frames ----
        do_exit: {
            // An `exit` ends every frame of the run.
            QV_SAVE();
            keep_span(*f);
            while (f != entry) {
                end_frame(*f);
                f = stack.top();
            }
            out.value = *exit_value;
            return RunEnd::Exited;
        }
        do_throw: {
            if (stack.has_handlers(*f)) goto catch_here;
            if (f == entry) {
                out.value = std::move(value);
                return RunEnd::Thrown;
            }
            // The caller's Call fails with the uncaught exception, worded
            // at the callee's span.
            keep_span(*f);
            end_frame(*f);
            QV_SEAT(stack.top());
            ip = f->ip;
            err = uncaught_exception(QV_ORIGIN(), value);
            value = Value();
            goto on_error;
        }
        on_error: {
            // Only an error carrying a thrown value can be caught.
            if (err->thrown_value && stack.has_handlers(*f)) {
                value = std::move(*err->thrown_value);
                err.reset();
                goto catch_here;
            }
        uncaught:
            if (f == entry) {
                out.error = std::move(*err);
                err.reset();
                return RunEnd::Failed;
            }
            keep_span(*f);
            end_frame(*f);
            QV_SEAT(stack.top());
            ip = f->ip;
            goto on_error;
        }
        catch_here: {
            const Handler h = stack.handlers.back();
            stack.handlers.pop_back();
            const std::uint16_t r = h.slot < code->local_register.size() ? code->local_register[h.slot] : kNoTag;
            if (r != kNoTag) {
                put(R[r], std::move(value));
            } else if (auto stored = store_variable(*chunk, f->cells, h.slot, std::move(value), QV_ORIGIN());
                       !stored) {
                // A failed store ends the frame: no handler catches it.
                err = std::move(stored).error();
                goto uncaught;
            }
            // A throw from a called script left the callee's span current.
            QV_LIVE();
            QV_JUMP(h.catch_pc, QV_ORIGIN());
        }
        } catch (...) {
            // The instruction that threw is the running frame's.
            QV_SAVE();
            err = current_exception_error(QV_ORIGIN());
            pending = true;
        }
    }

#undef QV_SEAT
#undef QV_SAVE
#undef QV_ORIGIN
#undef QV_DISPATCH
#undef QV_NEXT
#undef QV_FAIL
#undef QV_TRY
#undef QV_TRY_VOID
#undef QV_JUMP
#undef QV_BUDGET
#undef QV_AFTER_CODE
#undef QV_THROUGH_THIS
#undef QV_THROUGH_THIS_OF
#undef QV_CONTEXT
#undef QV_INT_PAIR
}

}  // namespace qv
