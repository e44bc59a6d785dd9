// The dispatch loop: one run of a chunk, one instruction per step.
#include <new>
#include <stdexcept>

#include "lang/token.h"
#include "lang/value_graph.h"
#include "vm/calls_invoke.h"
#include "vm/calls_methods.h"
#include "vm/chunk_memo.h"
#include "vm/deferred.h"
#include "vm/exec.h"
#include "vm/fast_binary.h"
#include "vm/frame_entry.h"
#include "vm/guarded_binary.h"
#include "vm/inline_frame.h"
#include "vm/iterators.h"
#include "vm/loop_lowering.h"
#include "vm/members.h"
#include "vm/method_sites.h"
#include "vm/run_frames.h"
#include "platform/native_stack.h"
#include "platform/termination_signals.h"
#include "vm/vm.h"

namespace qv {

// Restores what a run changed on the Vm, on every path out of it.
struct RunScope {
    Vm& vm;
    const ExecContext& ctx;  // made before the scope, so it outlives it
    Vm::RunSaved saved;

    ~RunScope() { vm.finish_run(ctx, saved); }
};

namespace {

// What an element read beyond an array's ends gives.
const Value kEmptyValue = Value::empty();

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
// otherwise. `hint` is the site's (find_field).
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

// What a run's end gives, left where its caller asked: out of line, so
// that the loop's code around its exits stays compact.
[[gnu::noinline]] void give_value(Value& slot, Value&& v) noexcept {
    slot.~Value();
    ::new (&slot) Value(std::move(v));
}
[[gnu::noinline, gnu::cold]] void give_copy(Value& slot, const Value& v) { slot = v; }
[[gnu::noinline, gnu::cold]] void give_error(Deferred<RuntimeError>& slot, RuntimeError&& e) { slot = std::move(e); }

// Whether no cell of a function's own variables is held elsewhere.
bool own_cells_unshared(const Chunk& chunk, const CellVector& cells) {
    for (std::size_t s = 0; s < cells.size(); ++s)
        if (cells[s] && cells[s]->ref_count() != 1 && chunk.is_local(static_cast<std::uint32_t>(s))) return false;
    return true;
}

// A method of a kind a module registered, its arguments from the registers:
// what call_method does for it. Out of line: the loop's code stays as it is.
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

// A module object's read (builtin_module_object), its cache entry made to
// hold the one value of its kind until a global of that name (an
// extension's) renews the stamp; null for other names. Out of line: the
// loop's code stays as it is.
[[gnu::noinline]] const Value* cache_module_object(GlobalCacheEntry& e, std::string_view name, std::uint64_t stamp) {
    const Value* module = builtin_module_object(name);
    if (!module) return nullptr;
    e.value = const_cast<Value*>(module);
    e.storable = false;
    e.defining = nullptr;
    e.stamp = stamp;
    return module;
}

// Register writes, kept inline: the generic assignment is too big for the
// compiler to inline into the loop.
[[gnu::always_inline]] inline void put(Value& dst, Value&& v) noexcept {
    dst.~Value();
    ::new (&dst) Value(std::move(v));
}
[[gnu::always_inline]] inline void put(Value& dst, const Value& v) noexcept {
    Value copy(v);
    dst.~Value();
    ::new (&dst) Value(std::move(copy));
}

// The array case of an element store, inline: an Int index within the
// array in `*slot` and a value that cannot lead back to it. False, storing
// nothing, for anything else.
// `at` is the store's pc (exec::stays_acyclic).
[[gnu::always_inline]] inline bool store_element_in_range(const ExecContext& ctx, const Value* slot, const Value& key,
                                                          const Value& v, std::uint64_t at) {
    if (!slot->is_array() || !key.is_int()) return false;
    ValueItems& items = slot->as_array().items;
    const std::int64_t i = key.as_int();
    if (i < 0 || static_cast<std::uint64_t>(i) >= items.size() || !exec::stays_acyclic(ctx, v, slot, at)) return false;
    put(items[static_cast<std::size_t>(i)], v);
    return true;
}

// The script method `name` of an instance `receiver` (its class's, or a
// field's that hides it), when a call through this access, from `calling`,
// may reach it and runs it as a method of the instance's class; null
// otherwise.
[[gnu::always_inline]] inline const Value* instance_method_field(const Value& receiver, const StringObject& name,
                                                                  bool through_this, const Chunk& calling) {
    if (!receiver.is(ValueKind::Instance)) return nullptr;
    const InstanceObject& instance = receiver.as_instance();
    const FoundMember field = instance.find_member(name);
    if (!field || !field.value->is_script_function() || !(field.is_public || through_this)) return nullptr;
    if (!runs_as_class_method(instance.methods_chunk ? as_chunk(*instance.methods_chunk) : calling, *field.value))
        return nullptr;
    return field.value;
}

// The same for the callee of a Call: a bound method of an instance.
const Value* callable_instance_method(const Value& callee, const Chunk& calling) {
    if (!callee.is_bound_method()) return nullptr;
    const BoundMethodObject& method = callee.as_bound_method();
    return instance_method_field(method.receiver, *method.name, method.through_this, calling);
}

// The chunk of a Function value, whose function table holds it (the
// loop's own `chunk` is the running one).
const Chunk& function_value_chunk(const Value& f) { return f.chunk(); }
// A context's chunk and pc, for the same reason.
const Chunk& context_chunk(const ExecContext& c) { return c.chunk; }
std::uint64_t& context_pc(ExecContext& c) { return c.pc; }

// The argument registers of a Call in `pool`, its operand pool.
[[gnu::always_inline]] inline std::span<const std::uint32_t> call_arguments(const std::vector<std::uint32_t>& pool,
                                                                            const Instruction& i) noexcept {
    return {pool.data() + i.list_offset(), i.list_count()};
}

}  // namespace

// The loop over the chunk's instructions from ctx.pc. With kSingle it
// executes one instruction and answers its own flow (Next, JumpTo, Ended,
// Returned, Thrown) without consulting handlers.
template <bool kSingle>
Vm::LoopEnd<kSingle> Vm::run_loop(ExecContext& run_ctx, RunOutcome* out, std::size_t base, RuntimeError* resume) {
    Vm& vm = *this;
    // The running frame: the run's own, or that of a script call running in
    // place (inline_frame.h). `ctx`, `chunk` and `pc` are the running frame's.
    // Its chunk and pc are kept apart too: they are read at every step.
    ExecContext* frame = &run_ctx;
    const Chunk* frame_chunk = nullptr;
    std::uint64_t* frame_pc = &run_ctx.pc;
    // A run's pc is a local, which the compiler may keep in a register: the
    // running frame's stored pc (`*frame_pc`, its context's `pc`) is written
    // only at save points, before anything that may read it (an error, the
    // current span, innermost_pc, a step handed `ctx`, a call), before another
    // frame is seated and on every way out of the loop, and read back when a
    // frame is seated. Nothing outside the loop writes a running frame's pc.
    // A single step keeps it where it lies.
    std::uint64_t local_pc = run_ctx.pc;
#define ctx (*frame)
#define chunk (*frame_chunk)
#define pc (kSingle ? *frame_pc : local_pc)
#define QV_SAVE_PC()                                                   \
    do {                                                               \
        if constexpr (!kSingle) *frame_pc = local_pc;                  \
    } while (0)
    // Read where they are used: the running frame's register count and
    // global slots.
#define nregs (frame->register_slots)
#define gcache (frame->global_slots)
    // The compiled instructions the running frame falls back to: the
    // chunk's for a single step, else their copy numbered as the runnable
    // code numbers its registers.
#define original (kSingle ? frame_chunk->code.data() : fused->original.data())
    // The same for a list operand.
#define QV_LIST(i) (kSingle ? chunk.list(i) : runnable_list(*fused, (i)))
    // The same for a Call, or a runnable kind standing for one, whose list
    // holds one register a word: no stride to look up.
#define QV_CALL_LIST(i) call_arguments(kSingle ? chunk.operand_lists : fused->operand_lists, (i))
    // The running frame's registers and cells. A run executes the chunk's
    // runnable code, whose instruction groups run as one step (fusion.h); a
    // single step runs the original instruction. `gcache` holds the globals
    // the chunk reads and writes, by name slot.
    Value* regs = nullptr;
    SourceTag* tags = nullptr;
    CellVector* cells = nullptr;
    Value* locals = nullptr;
    std::uint32_t this_local = kNoSlot;
    const Value* consts = nullptr;
    const FusedCode* fused = nullptr;
    const Instruction* code = nullptr;
    std::size_t count = 0;
    // A macro, not a lambda: the lambdas that seat frames would otherwise
    // make the compiler write these through a closure's references.
#define seat(frame_expr)                                                   \
    do {                                                                   \
        ExecContext& seat_f_ = (frame_expr);                               \
        frame = &seat_f_;                                                  \
        frame_pc = &context_pc(seat_f_);                                   \
        /* The frame's pc as it was saved (0 for one just entered). */    \
        if constexpr (!kSingle) local_pc = *frame_pc;                      \
        regs = seat_f_.registers;                                          \
        tags = seat_f_.source_tags;                                        \
        cells = seat_f_.cells;                                             \
        locals = seat_f_.locals;                                           \
        this_local = seat_f_.this_local;                                   \
        /* The rest depends on the chunk alone (its runnable code and     \
           global slots are its memo's): a call within one function's     \
           body, as a recursion, keeps it. */                              \
        if (&context_chunk(seat_f_) != frame_chunk) {                      \
            frame_chunk = &context_chunk(seat_f_);                         \
            consts = chunk.constants.data();                               \
            fused = seat_f_.fused;                                         \
            code = kSingle ? original : fused->code.data();                \
            count = chunk.code.size();                                     \
        }                                                                  \
    } while (0)
    // A frame entered in place has its code and global slots from its
    // plan already (seat_inline_frame).
    if (kSingle || !run_ctx.fused) {
        run_ctx.fused = kSingle ? nullptr : &fused_code_for(context_chunk(run_ctx));
        run_ctx.global_slots = global_slots_for(context_chunk(run_ctx));
    }
    // A resumed run keeps what it knew of its registers.
    if (!resume)
        run_ctx.written = kSingle        ? nullptr
                          : run_ctx.locals ? &run_ctx.fused->written_with_locals
                                           : &run_ctx.fused->written;
    seat(run_ctx);
    Value value;
    Value call_result;  // a Call's result, for its common finish
    Value loop_key, loop_value;  // a loop step's pair, for its common stores
    std::int64_t loop_int_key = 0, loop_int_value = 0;  // the same when both are Ints
    const Value* set_object = nullptr;  // a SetMember's operands
    const Value* set_key = nullptr;
    const Value* set_value = nullptr;
    const Value* local_lhs = nullptr;  // a step's operands in place, for its paths beyond Ints
    const Value* local_rhs = nullptr;
    bool local_holds = false;  // and a comparison's answer
    const MemberStore* set_in_place = nullptr;  // when it reads them in place
    KeyHint* set_hint = nullptr;  // its site's hint (find_field)
    const ClassObject* static_class = nullptr;  // a static call's class, member and its name (class_call)
    const Member* static_member = nullptr;
    std::string_view static_name;
    std::uint64_t target = 0;
    Deferred<RuntimeError> err;
    RunEnd run_end = RunEnd::Ended;  // how the running frame ended, at run_exit (its outcome in *out)

    auto fill_global = [&](GlobalCacheEntry& e, auto it) {
        const std::string& name = it->first;
        e.value = &it->second;
        e.storable = !(!constant_names.empty() && constant_names.contains(name)) && !is_reserved_constant_name(name);
        e.stamp = globals_stamp();
        e.defining = nullptr;
        if (!defining_chunks.empty())
            if (auto d = defining_chunks.find(name); d != defining_chunks.end()) e.defining = d->second.get();
    };
    // A global as LoadName reads it: a LocalFunction with a defining chunk
    // becomes a Function on that chunk.
    auto global_value = [](const GlobalCacheEntry& e) -> Value {
        const Value& g = *e.value;
        if (g.is(ValueKind::LocalFunction) && e.defining)
            return Value::function(Ref<HeapObject>(const_cast<Chunk*>(e.defining)), g.function_index());
        return g;
    };
    // A variable a run keeps in a register: one the function declares, or
    // `this` bound there by the call.
    auto in_registers = [&](std::uint32_t slot) __attribute__((always_inline)) {
        return locals && (chunk.is_local(slot) || slot == this_local);
    };
    // A slot StoreName writes as a global: no cell vector, or a name the
    // function neither declares nor holds a cell or register for.
    auto is_global_slot = [&](std::uint32_t slot) {
        return slot < chunk.names.list.size() &&
               (!cells || (!chunk.is_local(slot) && !in_registers(slot) && !cell_at_slot(cells, slot)));
    };
    // StoreName's fast paths: a function's own variable (its cell, made on
    // first write), a variable captured from an enclosing function, or a
    // global cached as assignable with no function definition to keep track
    // of on either side. Where storing `v` in `slot` writes, or null when
    // none applies. Nothing but the cell it may make changes.
    auto fast_store_target = [&](std::uint32_t slot, const Value& v) __attribute__((always_inline)) -> Value* {
        if (in_registers(slot)) return &locals[slot];
        if (cells && chunk.is_local(slot) && slot < cells->size()) {
            Ref<CellObject>& cell = (*cells)[slot];
            if (!cell) cell = make_ref<CellObject>(Value());
            return &cell->value;
        }
        if (CellObject* cell = cell_at_slot(cells, slot)) return &cell->value;
        if (!is_global_slot(slot)) return nullptr;
        GlobalCacheEntry& e = gcache[slot];
        if (e.stamp == globals_stamp() && e.storable && !v.is(ValueKind::LocalFunction) &&
            !e.value->is(ValueKind::LocalFunction))
            return e.value;
        return nullptr;
    };
    // The store itself; false: the general store.
    auto fast_store = [&](std::uint32_t slot, const Value& v) __attribute__((always_inline)) {
        Value* target = fast_store_target(slot, v);
        if (!target) return false;
        put(*target, v);
        return true;
    };
    // The value of a function's own variable that already exists (always,
    // for variables in registers); null otherwise.
    auto own_variable = [&](std::uint32_t slot) __attribute__((always_inline)) -> Value* {
        if (in_registers(slot)) return &locals[slot];
        if (!cells || !chunk.is_local(slot)) return nullptr;
        CellObject* cell = cell_at_slot(cells, slot);
        return cell ? &cell->value : nullptr;
    };
    // A Call's argument registers as a vector, for the general calls.
    auto call_args_vector = [&](std::span<const std::uint32_t> list) {
        std::vector<Value> args = vm.take_arg_vector();
        args.reserve(list.size());
        for (std::uint32_t r : list) args.push_back(regs[r]);
        return args;
    };
    // A Call of the instance method in `field` on `receiver`, its arguments
    // bound straight from the registers `from` of a frame of `calling`.
    // Out of line, so it takes the loop's state as arguments: a closure
    // referring to it would keep the running frame's pc pointer in memory.
    auto call_instance_method_in = [&vm](const Value* from, const Chunk& calling, std::uint64_t at,
                                         const Value& method, const Value& receiver,
                                         std::span<const std::uint32_t> list) {
        auto arg = [from, list](std::size_t i) { return from[list[i]]; };
        auto bound = [] {};
        Ref<HeapObject> held = receiver.as_instance().methods_chunk;
        const Chunk& fchunk = held ? as_chunk(*held) : calling;
        return vm.invoke_script(fchunk, method.function_index(), list.size(), arg, bound, Value(receiver),
                                nullptr, at);
    };
    auto call_instance_method_here = [&](const Value& method, const Value& receiver,
                                         std::span<const std::uint32_t> list) __attribute__((always_inline)) {
        return call_instance_method_in(regs, chunk, pc, method, receiver, list);
    };
    // Script calls run in place (enter_frame_here): the loop goes on in
    // the callee's frame. False when the call takes a nested run instead.
    // Inlined, as the lambda below: out of line, they would write the
    // loop's state through the closure's references.
    auto enter_frame = [&](const FunctionProto& function, std::span<const std::uint32_t> list,
                           const Value* receiver, const CellVector* captured, HeapObject* held)
                           __attribute__((always_inline)) {
        // The caller's pc is read again on the return; the entry may throw.
        QV_SAVE_PC();
        ExecContext* callee = enter_frame_here(function, regs, list, receiver, captured, held, frame);
        if (!callee) return false;
        seat(*callee);
        return true;
    };
    // The same for the instance method in `field` on `receiver`.
    auto enter_instance_method = [&](const Value& method, const Value& receiver, std::span<const std::uint32_t> list)
                                     __attribute__((always_inline)) {
        HeapObject* held = receiver.as_instance().methods_chunk.get();
        const Chunk& fchunk = held ? as_chunk(*held) : chunk;
        const std::uint32_t index = method.function_index();
        return index < fchunk.functions.size() && enter_frame(fchunk.functions[index], list, &receiver, nullptr, held);
    };
    // The end of a frame run in place, as the end of its run (the current
    // span fixed to its last instruction): the loop goes back to the
    // caller, at its Call. Inlined: the closure would keep the pc in memory.
    auto leave_frame = [&]() __attribute__((always_inline)) {
        InlineFrame& f = *inline_frames_[--inline_depth_];
        keep_run_span(*f.context);
        end_inline_frame(f);
        seat(*f.caller);
    };
    // A Binary group's result in its register, as the Binary writes it.
    auto write_group_result = [&](const FusedGroup& g, Value&& res, std::uint64_t bin_pc)
                                  __attribute__((always_inline)) {
        put(regs[g.dst], std::move(res));
        tags[g.dst] = static_cast<SourceTag>(bin_pc + 1);
    };
    auto cache_global = [&](GlobalCacheEntry& e, const std::string& name) {
        auto it = find_global(name);
        if (it != globals.end()) fill_global(e, it);
    };

    // The tag of a plain write by the running instruction.
#define QV_TAG_HERE static_cast<SourceTag>(pc + 1)
// The tag of the instruction `n` after the one at pc (a step's last).
#define QV_TAG_PAST(n) static_cast<SourceTag>(pc + (n) + 1)
#define QV_READ(r)                                                       \
    ({                                                                   \
        std::uint32_t qv_r_ = (r);                                       \
        if (qv_r_ >= nregs) [[unlikely]] {                               \
            QV_SAVE_PC();                                                \
            err = exec::register_read_error(qv_r_, pc);                  \
            goto on_error;                                               \
        }                                                                \
        &regs[qv_r_];                                                    \
    })
#define QV_CHECK_WRITE(r)                                                \
    do {                                                                 \
        if ((r) >= nregs) [[unlikely]] {                                 \
            QV_SAVE_PC();                                                \
            err = exec::register_write_error((r), pc);                   \
            goto on_error;                                               \
        }                                                                \
    } while (0)
#define QV_WRITE(r, v)                                                   \
    do {                                                                 \
        std::uint32_t qv_w_ = (r);                                       \
        QV_CHECK_WRITE(qv_w_);                                           \
        put(regs[qv_w_], (v));                                           \
        tags[qv_w_] = QV_TAG_HERE;                                       \
    } while (0)
    // The steps they wrap are out of line: they may build errors, read
    // `ctx.pc` or the current span, or run script code.
#define QV_TRY(expr)                                                     \
    ({                                                                   \
        QV_SAVE_PC();                                                    \
        auto qv_res_ = (expr);                                           \
        if (!qv_res_) [[unlikely]] {                                     \
            err = std::move(qv_res_).error();                            \
            goto on_error;                                               \
        }                                                                \
        std::move(qv_res_).value();                                      \
    })
#define QV_TRY_VOID(expr)                                                \
    do {                                                                 \
        QV_SAVE_PC();                                                    \
        auto qv_res_ = (expr);                                           \
        if (!qv_res_) [[unlikely]] {                                     \
            err = std::move(qv_res_).error();                            \
            goto on_error;                                               \
        }                                                                \
    } while (0)
    // An error of the running instruction, built with its pc saved (its
    // span is the current one).
#define QV_FAIL(expr)                                                    \
    do {                                                                 \
        QV_SAVE_PC();                                                    \
        err = (expr);                                                    \
        goto on_error;                                                   \
    } while (0)

    // The current span is this run's instruction's, looked up when asked
    // for (vm.h); only a call moves it into another chunk, and the Call
    // instruction moves it back. A single step fixes it at once instead: its
    // pc may not outlive the step.
    // The instruction at pc. A pointer, not a reference, so that the jumps
    // from one instruction to the next skip no initialisation.
    const Instruction* ip = nullptr;
#define ins (*ip)
    // Every way out of a frame: a single step answers at once, a frame
    // running in place answers its Call, a run answers its caller. A run
    // leaves what its end gives in *out: `value` for a return or throw,
    // the exit value, or the error `expr`.
#define QV_EXIT_AS(end_, flow_expr, give)                                \
    do {                                                                 \
        if constexpr (kSingle) return flow_expr;                         \
        else {                                                           \
            QV_SAVE_PC();                                                \
            give;                                                        \
            run_end = RunEnd::end_;                                      \
            goto run_exit;                                               \
        }                                                                \
    } while (0)
#define QV_EXIT_ENDED() QV_EXIT_AS(Ended, Flow::ended(), (void)0)
#define QV_EXIT_EXITED() QV_EXIT_AS(Exited, Flow::exited(*exit_value), give_copy(out->value, *exit_value))
#define QV_EXIT_RETURNED() QV_EXIT_AS(Returned, Flow::returned(std::move(value)), give_value(out->value, std::move(value)))
#define QV_EXIT_THROWN() QV_EXIT_AS(Thrown, Flow::thrown(std::move(value)), give_value(out->value, std::move(value)))
#define QV_EXIT_FAILED(expr) QV_EXIT_AS(Failed, fail(expr), give_error(out->error, (expr)))
    // Each instruction ends with its own jump to the next one's body, which
    // the processor predicts far better than one shared dispatch. Runnable
    // code holds only kinds of the table; a single step runs the original
    // code, whose bytes beyond the instruction kinds reach run_Unknown.
#define QV_OPCODE_LABEL(name, operands) &&op_##name,
#define QV_RUNNABLE_LABEL(name, stands_for, operands, meaning) &&run_##name,
    static void* const dispatch_table[kRunnableOpcodeCount] = {QV_OPCODES(QV_OPCODE_LABEL)
                                                                   QV_RUNNABLE_KINDS(QV_RUNNABLE_LABEL)};
#undef QV_OPCODE_LABEL
#undef QV_RUNNABLE_LABEL
#define QV_DISPATCH() QV_DISPATCH_AT(pc)
#define QV_DISPATCH_AT(at)                                                                                   \
    do {                                                                                                     \
        ip = &code[at];                                                                                      \
        if (kSingle && static_cast<std::uint8_t>(ip->op) >= kOpcodeCount) goto run_Unknown;                 \
        goto* dispatch_table[static_cast<std::uint8_t>(ip->op)];                                             \
    } while (0)
    // A C++ exception (a too deep value, a too long text, exhausted memory)
    // ends the running instruction, whose error frame_exception_error makes
    // at the stored pc: the handler at the end saves it, whichever step threw,
    // so that no step needs a save before what may throw (an allocation, a
    // value shown).
    try {
    if constexpr (!kSingle) {
        if (resume) [[unlikely]] {
            // An error ended the innermost frame running in place.
            seat(*inline_frames_[inline_depth_ - 1]->context);
            out->error = std::move(*resume);
            run_end = RunEnd::Failed;
            goto run_exit;
        }
    }
    current_span_chunk_ = &chunk;
    if constexpr (kSingle) set_current_span(chunk.span_at(pc), &chunk);
    else span_pc_ = frame_pc;
    if (pc >= count) [[unlikely]]
        QV_EXIT_ENDED();
    // Every instruction, the first included, is reached through the table;
    // the switch only gives the bodies their places.
    QV_DISPATCH();
    {
    switch (ins.op) {
        case Opcode::LoadConst: op_LoadConst: {
            if (ins.b >= chunk.constants.size()) [[unlikely]] {
                QV_FAIL(vm.runtime_error("constant pool subscript out of bounds", pc));
            }
            QV_WRITE(ins.a, chunk.constants[ins.b]);
            goto next_instr;
        }
        case Opcode::Move: op_Move: {
            const Value* v = QV_READ(ins.b);
            QV_CHECK_WRITE(ins.a);
            put(regs[ins.a], *v);
            // The copy of an absent source, or any source when the Move
            // itself has no span, is absent.
            const SourceTag t = chunk.span_at(pc) ? tags[ins.b] : 0;
            tags[ins.a] = t;
            if (t & kSourceTagRecord) [[unlikely]] {
                ctx.sources[ins.a] = ctx.sources[ins.b];
                ctx.note_record(ins.a);
            }
            goto next_instr;
        }
        case Opcode::LoadName: op_LoadName: {
            if (ins.b >= chunk.names.list.size()) [[unlikely]] {
                QV_FAIL(vm.chunk_symbol_at(chunk, ins.b, pc).error());
            }
            const std::string* name = &chunk.names.list[ins.b];
            QV_CHECK_WRITE(ins.a);
            bool found = true;
            if (in_registers(ins.b)) {
                put(regs[ins.a], locals[ins.b]);
            } else if (CellObject* cell = cell_at_slot(cells, ins.b)) {
                put(regs[ins.a], cell->value);
            } else if (cells && chunk.is_local(ins.b)) {
                put(regs[ins.a], Value::empty());
            } else if (GlobalCacheEntry& e = gcache[ins.b]; e.stamp == globals_stamp()) {
                put(regs[ins.a], global_value(e));
            } else if (auto it = find_global(*name); it != globals.end()) {
                // One search both reads the global (as lookup_global would)
                // and fills the cache entry.
                fill_global(e, it);
                put(regs[ins.a], global_value(e));
            } else if (auto f = builtin_function_value(*name)) {
                put(regs[ins.a], std::move(*f));
            } else if (const Value* module = cache_module_object(e, *name, globals_stamp())) {
                put(regs[ins.a], *module);
            } else if (auto o = builtin_global_object(*name)) {
                put(regs[ins.a], std::move(*o));
            } else {
                put(regs[ins.a], Value::empty());
                found = false;
            }
            tags[ins.a] = QV_TAG_HERE | (found ? 0 : kSourceTagUndefined);
            goto next_instr;
        }
        case Opcode::StoreName: op_StoreName: {
            const Value* v = QV_READ(ins.b);
            if (fast_store(ins.a, *v)) goto next_instr;
            QV_TRY_VOID(vm.store_name(chunk, ctx.shared_chunk, cells, ins.a, *v, pc));
            if (is_global_slot(ins.a)) cache_global(gcache[ins.a], chunk.names.list[ins.a]);
            goto next_instr;
        }
        case Opcode::DefineConst: op_DefineConst: {
            const Value* v = QV_READ(ins.b);
            QV_TRY_VOID(vm.define_constant(chunk, ctx.shared_chunk, cells, ins.a, *v, pc));
            goto next_instr;
        }
        case Opcode::Destructure: op_Destructure: {
            const Value* v = QV_READ(ins.a);
            auto list = QV_LIST(ins);
            const std::size_t n = ins.list_count();
            Value source = *v;
            QV_TRY_VOID(vm.destructure(chunk, ctx.shared_chunk, cells, source, list.subspan(0, n),
                                       list.subspan(n, n), pc));
            goto next_instr;
        }
        case Opcode::Binary: op_Binary: {
            const Value* l = QV_READ(ins.b);
            const Value* r = QV_READ(ins.c);
            QV_CHECK_WRITE(ins.a);
            if (Value res; fast_binary(ins.x, *l, *r, res)) {
                put(regs[ins.a], std::move(res));
                tags[ins.a] = QV_TAG_HERE;
                goto next_instr;
            }
        {
            Value res = QV_TRY(exec::binary(vm, ins.x, *l, *r, register_source_of(ctx, ins.b),
                                            register_source_of(ctx, ins.c), pc));
            put(regs[ins.a], std::move(res));
            tags[ins.a] = QV_TAG_HERE;
            goto next_instr;
        }
        }
        case Opcode::IncDec: op_IncDec: {
            const Value* v = QV_READ(ins.b);
            QV_CHECK_WRITE(ins.a);
            if (v->is_int()) {
                std::int64_t r;
                if (!__builtin_add_overflow(v->as_int(), static_cast<std::int64_t>(ins.delta()), &r)) {
                    put(regs[ins.a], Value::integer(r));
                    tags[ins.a] = QV_TAG_HERE;
                    goto next_instr;
                }
            }
            Value res = QV_TRY(exec::inc_dec(vm, *v, ins.delta(), pc));
            QV_WRITE(ins.a, std::move(res));
            goto next_instr;
        }
        case Opcode::Not: op_Not: {
            const Value* v = QV_READ(ins.b);
            QV_WRITE(ins.a, Value::boolean(!value_truthy(*v)));
            goto next_instr;
        }
        case Opcode::BitNot: op_BitNot: {
            const Value* v = QV_READ(ins.b);
            auto i = value_to_int(*v);
            if (!i) {
                QV_FAIL(vm.runtime_error(std::move(i).error(), pc));
            }
            QV_WRITE(ins.a, Value::integer(~i.value()));
            goto next_instr;
        }
        case Opcode::MakeArray: op_MakeArray: {
            auto list = QV_LIST(ins);
            // Filled in place: a small array's elements live in the record.
            Value array = Value::new_array();
            ValueItems& items = array.as_array().items;
            items.reserve(list.size());
            for (std::uint32_t r : list) items.push_back(*QV_READ(r));
            QV_WRITE(ins.a, std::move(array));
            goto next_instr;
        }
        case Opcode::MakeObject: op_MakeObject: {
            Value obj = QV_TRY(exec::make_object(ctx, ins));
            QV_WRITE(ins.a, std::move(obj));
            goto next_instr;
        }
        case Opcode::GetMember: op_GetMember: {
            const Value* obj = QV_READ(ins.b);
            const Value* key = QV_READ(ins.c);
            QV_CHECK_WRITE(ins.a);
            // Element reads of arrays by an Int index, plain fields of
            // objects and fields of instances this access may read:
            // get_member's own answer, inline.
            // The closures given to the inline helpers hold copies of the
            // loop's state, never references to it: a reference would keep
            // the instruction pointer in memory at every step.
            if (const Value* field = member_in_place(*obj, *key,
                                                     [run = frame, r = ins.b] { return register_is_this(*run, r); },
                                                     get_member_hint(fused, ins))) {
                put(regs[ins.a], *field);
                tags[ins.a] = QV_TAG_HERE;
                goto next_instr;
            }
            // The general read may go through a module's member reader.
            QV_SAVE_PC();
            auto r = vm.get_member(*obj, *key, register_is_this(ctx, ins.b));
            if (!r) {
                QV_FAIL(vm.runtime_error(std::move(r).error(), pc));
            }
            put(regs[ins.a], std::move(r).value());
            tags[ins.a] = QV_TAG_HERE;
            goto next_instr;
        }
        case Opcode::SetMember: op_SetMember:
            set_object = QV_READ(ins.a);
            set_key = QV_READ(ins.b);
            set_value = QV_READ(ins.c);
            set_in_place = nullptr;
            set_hint = set_member_hint(fused, ins);
            goto set_member;
        set_member: {
            const Value& obj = *set_object;
            const Value& key = *set_key;
            const Value& val = *set_value;
            // A string key on a plain object, inline: set_member's object case.
            if (obj.is(ValueKind::Object) && key.is_string() && exec::stays_acyclic(ctx, val, set_object, pc)) {
                MapObject& target_object = obj.as_object();
                if (Value* field = find_field(target_object.map, key.text_object(), set_hint)) put(*field, val);
                else target_object.map.set(key.text_ref(), Value(val));
                goto set_member_done;
            }
            // An existing field of an instance that this access may write.
            if (obj.is(ValueKind::Instance) && key.is_string() &&
                exec::field_store_stays_acyclic(ctx, val, set_object, pc)) {
                const FoundField field = obj.as_instance().find_field(key.text_object(), set_hint);
                if (field && (field.is_public || (set_in_place ? set_in_place->through_this
                                                               : register_is_this(ctx, ins.a)))) {
                    put(*field.value, val);
                    goto set_member_done;
                }
            }
            if (set_in_place) {
                // The loads it skipped, as they would have written their
                // registers (which the run then clears with its window).
                ctx.written = nullptr;
                put(regs[ins.a], obj);
                tags[ins.a] = static_cast<SourceTag>(set_in_place->object_pc + 1);
                put(regs[ins.b], key);
                tags[ins.b] = static_cast<SourceTag>(set_in_place->object_pc + 2);
                set_in_place = nullptr;
            }
            QV_TRY_VOID(exec::set_member(ctx, regs[ins.a], regs[ins.b], regs[ins.c], register_is_this(ctx, ins.a)));
            goto next_instr;
        }
        set_member_done:
            // The runnable code's SetMember may go on past a Discard and Jump.
            if (static_cast<std::uint8_t>(ins.op) >= kOpcodeCount) goto store_done;
            goto next_instr;
        case Opcode::MakeFunction: op_MakeFunction: {
            QV_CHECK_WRITE(ins.a);
            Value f = QV_TRY(exec::make_function(ctx, ins.b));
            QV_WRITE(ins.a, std::move(f));
            goto next_instr;
        }
        case Opcode::MakeClass: op_MakeClass: {
            QV_CHECK_WRITE(ins.a);
            Value c = QV_TRY(exec::make_class(ctx, ins));
            QV_WRITE(ins.a, std::move(c));
            goto next_instr;
        }
        case Opcode::RenderTemplate: op_RenderTemplate: {
            const Value* src = QV_READ(ins.b);
            QV_CHECK_WRITE(ins.a);
            Value source = *src;
            Value s = QV_TRY(exec::render_template(ctx, source));
            QV_WRITE(ins.a, std::move(s));
            goto next_instr;
        }
        case Opcode::IterStart: op_IterStart: {
            const Value* src = QV_READ(ins.b);
            QV_CHECK_WRITE(ins.a);
            auto it = iterator_for_value(*src);
            if (!it) {
                QV_FAIL(vm.runtime_error(std::move(it).error(), pc));
            }
            QV_WRITE(ins.a, std::move(it).value());
            goto next_instr;
        }
        case Opcode::ForCountStart: op_ForCountStart: {
            const Value* count = QV_READ(ins.c);
            const Value* step_v = ins.has(kOperandPresent0) ? QV_READ(ins.a) : nullptr;
            QV_CHECK_WRITE(ins.b);
            Value it = QV_TRY(exec::for_count_start(ctx, *count, step_v));
            QV_WRITE(ins.b, std::move(it));
            goto next_instr;
        }
        case Opcode::ForRangeStart: op_ForRangeStart: {
            const Value* end = ins.has(kOperandPresent0) ? QV_READ(ins.a) : nullptr;
            const Value* start = QV_READ(ins.c);
            const Value* step_v = QV_READ(ins.d);
            QV_CHECK_WRITE(ins.b);
            Value it = QV_TRY(exec::for_range_start(ctx, *start, end, *step_v));
            QV_WRITE(ins.b, std::move(it));
            goto next_instr;
        }
        case Opcode::IterNext: op_IterNext: {
            const Value* it = QV_READ(ins.c);
            if (!it->is_iterator()) {
                QV_FAIL(vm.runtime_error("for loop internal iterator status is invalid", pc));
            }
            IteratorState& state = it->as_iterator().state;
            // Counted loops without variables are the tightest: no pair.
            if (auto* count = std::get_if<IterCount>(&state); count && !ins.has(kOperandPresent0 | kOperandPresent1)) {
                if (count->i >= count->n) {
                    target = ins.d;
                goto do_jump;
                }
                ++count->i;
                if (count->i < count->n && __builtin_add_overflow(count->c, count->s, &count->c)) {
                    QV_FAIL(vm.runtime_error("for count step overflow", pc));
                }
                goto next_instr;
            }
            // A counted loop's one variable: its number, straight into the
            // function's own variable when it exists.
            if (auto* count = std::get_if<IterCount>(&state);
                count && ins.has(kOperandPresent1) && !ins.has(kOperandPresent0)) {
                Value* variable = own_variable(ins.b);
                if (!variable) goto iter_general;
                if (count->i >= count->n) {
                    target = ins.d;
                    goto do_jump;
                }
                const std::int64_t current = count->c;
                ++count->i;
                if (count->i < count->n && __builtin_add_overflow(count->c, count->s, &count->c)) {
                    QV_FAIL(vm.runtime_error("for count step overflow", pc));
                }
                put(*variable, Value::integer(current));
                goto next_instr;
            }
        iter_general:
            auto next = iterator_next(state);
            if (!next) {
                QV_FAIL(vm.runtime_error(std::move(next).error(), pc));
            }
            if (!next.value()) {
                target = ins.d;
                goto do_jump;
            }
            auto& pair = *next.value();
            // A function's own loop variable is written here directly; the
            // general store builds a result record on every iteration.
            if (ins.has(kOperandPresent0)) {
                if (Value* variable = own_variable(ins.a))
                    *variable = std::move(pair.first);
                else
                    QV_TRY_VOID(vm.store_variable(chunk, cells, ins.a, std::move(pair.first), pc));
            }
            if (ins.has(kOperandPresent1)) {
                if (Value* variable = own_variable(ins.b))
                    *variable = std::move(pair.second);
                else
                    QV_TRY_VOID(vm.store_variable(chunk, cells, ins.b, std::move(pair.second), pc));
            }
            goto next_instr;
        }
        case Opcode::IterNextDestructure: op_IterNextDestructure: {
            const Value* it = QV_READ(ins.a);
            if (!it->is_iterator()) {
                QV_FAIL(vm.runtime_error("for loop internal iterator status is invalid", pc));
            }
            auto next = iterator_next(it->as_iterator().state);
            if (!next) {
                QV_FAIL(vm.runtime_error(std::move(next).error(), pc));
            }
            if (!next.value()) {
                target = ins.b;
                goto do_jump;
            }
            Value v = std::move(next.value()->second);
            QV_TRY_VOID(vm.destructure(chunk, ctx.shared_chunk, cells, v, QV_LIST(ins), {}, pc));
            goto next_instr;
        }
        case Opcode::Use: op_Use: {
            const Value* src = QV_READ(ins.a);
            Value source = *src;
            QV_TRY_VOID(exec::use_import(ctx, ins, source));
            goto next_instr;
        }
        case Opcode::Call: op_Call: {
            // Every way on from here calls out of line or enters a frame.
            QV_SAVE_PC();
            const Value* callee = QV_READ(ins.b);
            auto list = QV_CALL_LIST(ins);
            for (std::uint32_t r : list) (void)QV_READ(r);
            QV_CHECK_WRITE(ins.a);
            if (callee->is_script_function()) {
                // Script functions bind their arguments from the registers
                // directly; the callee register holds the function (and so
                // its chunk) throughout the call.
                auto arg = [&](std::size_t i) { return regs[list[i]]; };
                auto bound = [] {};
                const Chunk* fchunk = &chunk;
                const CellVector* captured = nullptr;
                std::uint32_t index = callee->function_index();
                if (callee->is(ValueKind::Function)) {
                    fchunk = &function_value_chunk(*callee);
                } else if (callee->is(ValueKind::Closure)) {
                    const ClosureObject& closure = callee->as_closure();
                    fchunk = &closure.chunk_as();
                    captured = &closure.cells;
                    index = closure.function_index;
                }
                if constexpr (!kSingle) {
                    if (index < fchunk->functions.size()) {
                        if (ExecContext* callee_frame = enter_inline_frame(fchunk->functions[index], regs, list,
                                                                           nullptr, captured, nullptr, frame)) {
                            seat(*callee_frame);
                            goto frame_start;
                        }
                    }
                }
                call_result = QV_TRY(vm.invoke_script(*fchunk, index, list.size(), arg, bound, std::nullopt, captured, pc));
            } else if (const Value* method = callable_instance_method(*callee, chunk)) {
                // A method of an instance that this call may reach: what the
                // instance row of call_method does, from the registers.
                if constexpr (!kSingle) {
                    if (enter_instance_method(*method, callee->as_bound_method().receiver, list)) goto frame_start;
                }
                call_result = QV_TRY(call_instance_method_here(*method, callee->as_bound_method().receiver, list));
            } else if (callee->is_bound_method() && callee->as_bound_method().receiver.is_class()) {
                // What call_method does for a class, from the registers.
                const BoundMethodObject& method = callee->as_bound_method();
                static_class = &method.receiver.as_class();
                static_name = method.name->view();
                static_member = static_class->members.find(static_name);
                goto class_call;
            } else {
                call_result = QV_TRY(vm.call_value(chunk, *callee, call_args_vector(list), pc));
            }
            goto call_finish;
        }
        // A static call on a class, as class_static_call makes it: the new
        // instance, and the class's member that the call's name finds, when
        // it holds a script function, run in place with the instance as
        // `this`. The frame keeps the instance for its return
        // (constructor_result). The callee's register, or the object's,
        // holds the class throughout.
        class_call: {
            QV_SAVE_PC();  // as the Call's own step
            const auto list = QV_CALL_LIST(ins);
            const Chunk* methods = class_methods_chunk(*static_class, chunk);
            if (!methods) [[unlikely]] {
                call_result = QV_TRY(
                    class_static_call(vm, chunk, nullptr, static_class->name, *static_class, static_name,
                                      call_args_vector(list), pc));
                goto call_finish;
            }
            // The instance waits in the result's place.
            call_result = make_class_instance(static_class->name, *static_class, *methods);
            if constexpr (!kSingle) {
                if (static_member && static_member->value.is_script_function()) {
                    const std::uint32_t index = static_member->value.function_index();
                    if (index < methods->functions.size()) {
                        if (ExecContext* callee = enter_inline_frame(methods->functions[index], regs, list,
                                                                     &call_result, nullptr, nullptr, frame)) {
                            // The instance holds its methods' chunk.
                            InlineFrame& f = *inline_frames_[inline_depth_ - 1];
                            f.receiver = std::move(call_result);
                            f.binds = true;
                            f.constructs = true;
                            seat(*callee);
                            goto frame_start;
                        }
                    }
                }
            }
            call_result = QV_TRY(
                class_member_call(vm, *methods, std::move(call_result), static_member, call_args_vector(list), pc));
            goto call_finish;
        }
        // Where every call's result is written, with its source.
        call_finish: {
            put(regs[ins.a], std::move(call_result));
            if (span_pc_ == frame_pc) {
                // No script ran: the span is still this instruction's.
                tags[ins.a] = QV_TAG_HERE;
            } else {
                // After a script call the current span is the callee's last
                // one, maybe in a chunk this run does not hold.
                RegisterSource& s = ctx.sources[ins.a];
                s.span = current_span();
                s.variable = nullptr;
                s.undefined = false;
                s.span_owner = Ref<HeapObject>();
                if (s.span && current_span_chunk_ != &chunk) {
                    if (current_span_owner_.get() == current_span_chunk_) s.span_owner = current_span_owner_;
                    else s.span = nullptr;
                }
                tags[ins.a] = s.span ? kSourceTagRecord : 0;
                ctx.note_record(ins.a);
                // Nothing observes the callee's span after this instruction.
                if constexpr (kSingle) set_current_span(chunk.span_at(pc), &chunk);
                else {
                    current_span_chunk_ = &chunk;
                    span_pc_ = frame_pc;
                }
            }
            goto next_checked;
        }
        case Opcode::Jump: op_Jump:
            target = ins.a;
                goto do_jump;
        case Opcode::JumpIfFalse: op_JumpIfFalse: {
            const Value* c = QV_READ(ins.a);
            bool t = c->is_bool() ? c->as_bool() : value_truthy(*c);
            if (!t) {
                target = ins.b;
                goto do_jump;
            }
            goto next_instr;
        }
        case Opcode::JumpIfTrue: op_JumpIfTrue: {
            const Value* c = QV_READ(ins.a);
            bool t = c->is_bool() ? c->as_bool() : value_truthy(*c);
            if (t) {
                target = ins.b;
                goto do_jump;
            }
            goto next_instr;
        }
        case Opcode::JumpIfNullish: op_JumpIfNullish: {
            const Value* c = QV_READ(ins.a);
            if (c->is_null_or_empty()) {
                target = ins.b;
                goto do_jump;
            }
            goto next_instr;
        }
        case Opcode::TryBegin: op_TryBegin:
            ctx.handlers.push_back(TryHandler{ins.a, ins.b});
            goto next_instr;
        case Opcode::TryEnd: op_TryEnd:
            if (!ctx.handlers.empty()) ctx.handlers.pop_back();
            goto next_instr;
        case Opcode::Print: op_Print: {
            const Value* v = QV_READ(ins.a);
            const TerminationOutputUse change(vm.output, TerminationOutputUse::kChange);
            if (v->is_empty()) vm.output += "empty";
            else if (v->is_string()) vm.output += v->text();
            else vm.output += value_display_text(*v);
            if (ins.x == 1) vm.output += '\n';
            goto next_instr;
        }
        case Opcode::Discard: op_Discard:
            (void)QV_READ(ins.a);
            goto next_instr;
        case Opcode::ReturnValue: op_ReturnValue: {
            // The run ends here, so its register gives the value up.
            Value* v = QV_READ(ins.a);
            value = std::move(*v);
            goto do_return;
        }
        case Opcode::Throw: op_Throw: {
            const Value* v = QV_READ(ins.a);
            value = *v;
            goto do_throw;
        }
        case Opcode::End: op_End:
            goto do_end;
    }
    run_Unknown:
        QV_FAIL(vm.runtime_error("unknown instruction", pc));
    }

    // An instruction group (fusion.h): its loads read their sources in
    // place, the Binary takes its fast path, and only the tail (a store or a
    // jump) has an effect. A private group writes no registers. When a fast
    // path would not be taken, the group's original instructions run from
    // its first one. Operands were checked when the group was made.
    run_Fused: {
        if constexpr (kSingle) goto run_Unknown;  // single steps run original code
        const FusedGroup& g = fused->groups[ip->d];
        const Value* src[4];
        for (std::uint8_t k = 0; k < g.loads; ++k) {
            const FusedLoad& load = g.load[k];
            if (load.is_const) {
                src[k] = &chunk.constants[load.operand];
            } else if (locals && (load.own || load.operand == this_local)) {
                src[k] = &locals[load.operand];
            } else if (CellObject* cell = cell_at_slot(cells, load.operand)) {
                // A variable with a cell, or a cached plain global at top level.
                src[k] = &cell->value;
            } else if (GlobalCacheEntry& e = gcache[load.operand];
                       !cells && e.stamp == globals_stamp() && !e.value->is(ValueKind::LocalFunction)) {
                src[k] = e.value;
            } else {
                goto fused_resume;
            }
        }
        if (g.returns_load) {
            put(value, *src[0]);
            ++pc;
            goto do_return;
        }
        if (g.member) {
            // GetMember's inline answer: an element of an array by an Int
            // index (Empty beyond its ends), a plain field of an object, or
            // a field of an instance this access may read.
            const Value* field = member_in_place(*src[0], *src[1], [&] { return g.through_this; }, &g.field_hint);
            if (!field) goto fused_resume;
            // The loads' variables keep the object alive while they are written.
            if (!g.private_registers) {
                for (std::uint8_t k = 0; k < 2; ++k) {
                    put(regs[g.load[k].reg], *src[k]);
                    tags[g.load[k].reg] = static_cast<SourceTag>(pc + k + 1);
                }
            }
            pc += 2;
            put(regs[g.dst], *field);
            tags[g.dst] = QV_TAG_HERE;
            goto next_instr;
        }
        {
            const Value& lhs = g.lhs_from == kFromRegister ? regs[g.lhs] : *src[g.lhs_from];
            const Value& rhs = g.rhs_from == kFromRegister ? regs[g.rhs] : *src[g.rhs_from];
            Value res;
            if (!fast_binary(g.op, lhs, rhs, res)) {
                // At the Binary's own place while it may allocate (the
                // loop's handler saves it, should that throw).
                pc += g.loads;
                const bool guarded = guarded_binary(g.op, lhs, rhs, res);
                pc -= g.loads;
                if (!guarded) goto fused_resume;
            }
            const std::uint64_t bin_pc = pc + g.loads;
            if (!g.private_registers) {
                for (std::uint8_t k = 0; k < g.loads; ++k) {
                    put(regs[g.load[k].reg], *src[k]);
                    tags[g.load[k].reg] = static_cast<SourceTag>(pc + k + 1);
                }
            }
            switch (g.tail) {
                case FusedTail::None:
                    write_group_result(g, std::move(res), bin_pc);
                    pc = bin_pc;
                    goto next_instr;
                case FusedTail::Store:
                case FusedTail::StoreDiscard: {
                    // Checked before any register is written: a failed check
                    // runs the originals, which write them again.
                    if (g.private_registers) {
                        Value* target = fast_store_target(g.tail_operand, res);
                        if (!target) goto fused_resume;
                        pc = bin_pc + 1;
                        put(*target, std::move(res));
                    } else {
                        write_group_result(g, std::move(res), bin_pc);
                        pc = bin_pc + 1;
                        if (!fast_store(g.tail_operand, regs[g.dst])) goto fused_resume;
                    }
                    if (g.tail == FusedTail::StoreDiscard) ++pc;
                    if (g.then_jump) {
                        ++pc;
                        target = g.jump_target;
                        goto do_jump;
                    }
                    goto next_instr;
                }
                case FusedTail::JumpIfFalse:
                case FusedTail::JumpIfTrue: {
                    if (!res.is_bool()) goto fused_resume;
                    const bool taken = res.as_bool() == (g.tail == FusedTail::JumpIfTrue);
                    if (!g.private_registers) {
                        write_group_result(g, std::move(res), bin_pc);
                    }
                    pc = bin_pc + 1 + (g.tail_copies ? 1 : 0);
                    if (taken) {
                        target = g.tail_operand;
                        goto do_jump;
                    }
                    goto next_instr;
                }
                case FusedTail::Return:  // private: the result is in no register
                    value = std::move(res);
                    pc = bin_pc + 1;
                    goto do_return;
            }
        }
    fused_resume:
        // Its instructions may write any register of theirs.
        ctx.written = nullptr;
        // The original instruction at pc: the group's first (whose loads
        // and fast Binary may run twice, having no effects), or in a group
        // that writes its registers, the store on its slow path. Group
        // members are known instructions (fusion.cpp).
        ip = &original[pc];
        goto* dispatch_table[static_cast<std::uint8_t>(ip->op)];
    }

    // Groups with operands in place, by operator, on numbers: the result
    // into a register or stored to a variable, or a comparison deciding the
    // jump after it (fast_binary.h). Anything else takes the general step
    // of the group. Their heads hold their operands (encode_local_group):
    // constants, or registers, variables' among them.
    // On past the `n` instructions after the head that the step covers, with
    // one update of pc.
#define QV_NEXT_PAST(n)                                                                      \
    do {                                                                                     \
        if constexpr (kSingle) {                                                             \
            pc += (n);                                                                       \
            goto next_instr;                                                                 \
        }                                                                                    \
        pc += (n) + 1;                                                                       \
        QV_DISPATCH();                                                                       \
    } while (0)
#define QV_LOCAL_OPERANDS()                                                                  \
    if (!locals) goto run_Fused;                                                              \
    const Instruction& h = *ip;                                                              \
    const Value& lhs = (h.flags & kLocalLhsRegister ? regs : consts)[h.a];                   \
    const Value& rhs = (h.flags & kLocalRhsRegister ? regs : consts)[h.b]
    // Ints inline, the other numbers after the steps: counters and indexes
    // are the commonest.
#define QV_INT_OPERANDS(op) int_operands<TokenKind::op>(lhs, rhs)
#define QV_STORED_STEP(op)                                                                   \
    {                                                                                        \
        QV_LOCAL_OPERANDS();                                                                 \
        if (!QV_INT_OPERANDS(op)) [[unlikely]] {                                            \
            local_lhs = &lhs;                                                                \
            local_rhs = &rhs;                                                                \
            goto stored_numbers_##op;                                                        \
        }                                                                                    \
        put(locals[h.c], Value::integer(int_arithmetic<TokenKind::op>(lhs.as_int(), rhs.as_int()))); \
        if (h.flags & kLocalJumpFlag) {                                                      \
            pc += h.x;                                                                       \
            target = original[pc].a; /* the Jump closing the group */                        \
            goto do_jump;                                                                    \
        }                                                                                    \
        QV_NEXT_PAST(h.x);                                                                   \
    }
#define QV_PLAIN_STEP(op)                                                                    \
    {                                                                                        \
        QV_LOCAL_OPERANDS();                                                                 \
        if (!QV_INT_OPERANDS(op)) [[unlikely]] {                                            \
            local_lhs = &lhs;                                                                \
            local_rhs = &rhs;                                                                \
            goto plain_numbers_##op;                                                         \
        }                                                                                    \
        put(regs[h.c], Value::integer(int_arithmetic<TokenKind::op>(lhs.as_int(), rhs.as_int()))); \
        tags[h.c] = QV_TAG_PAST(h.x);                                                        \
        QV_NEXT_PAST(h.x); /* the Binary */                                                  \
    }
    // The paths beyond Ints take the operands through an empty asm, which
    // the compiler cannot see through: the Int test of the step then
    // compares the kinds in memory instead of keeping them in registers for
    // these paths to test again.
#define QV_OTHER_OPERANDS()                                                                  \
    const Value* other_lhs = local_lhs;                                                      \
    const Value* other_rhs = local_rhs;                                                      \
    asm("" : "+r"(other_lhs), "+r"(other_rhs))
#define QV_NUMBER_STEP(kind, op, dst, done)                                                  \
    kind##_numbers_##op: {                                                                   \
        QV_OTHER_OPERANDS();                                                                 \
        Value res;                                                                           \
        if (!double_arithmetic<TokenKind::op>(*other_lhs, *other_rhs, res)) goto run_Fused;  \
        put(dst, std::move(res));                                                            \
        goto done;                                                                           \
    }
#define QV_NUMBER_STEPS(op)                                                                  \
    QV_NUMBER_STEP(stored, op, locals[ip->c], stored_local_done)                             \
    QV_NUMBER_STEP(plain, op, regs[ip->c], plain_done)
#define QV_JUMP_STEP(op)                                                                     \
    {                                                                                        \
        QV_LOCAL_OPERANDS();                                                                 \
        if (!lhs.is_int() || !rhs.is_int()) [[unlikely]] {                                   \
            local_lhs = &lhs;                                                                \
            local_rhs = &rhs;                                                                \
            goto jump_numbers_##op;                                                          \
        }                                                                                    \
        const bool holds = int_comparison<TokenKind::op>(lhs.as_int(), rhs.as_int());        \
        if (holds == ((h.flags & kLocalJumpFlag) != 0)) {                                    \
            pc += h.x;                                                                       \
            target = h.c;                                                                    \
            goto do_jump;                                                                    \
        }                                                                                    \
        QV_NEXT_PAST(h.x);                                                                   \
    }
#define QV_JUMP_NUMBERS(op)                                                                  \
    jump_numbers_##op: {                                                                     \
        QV_OTHER_OPERANDS();                                                                 \
        bool holds;                                                                          \
        if (!double_comparison<TokenKind::op>(*other_lhs, *other_rhs, holds)) goto run_Fused; \
        local_holds = holds;                                                                 \
        goto jump_decided;                                                                   \
    }
    // The same stores with captured variables, in their cells (`this`, in
    // a register, takes the general step).
#define QV_CELL_STORED_STEP(op)                                                              \
    {                                                                                        \
        const Instruction& h = *ip;                                                          \
        if (!cells) goto run_Fused;                                                          \
        /* The vector read once: nothing the step does before its store changes it. */      \
        const Ref<CellObject>* const slots = cells->data();                                  \
        const std::size_t slot_count = cells->size();                                        \
        auto captured = [&](std::uint32_t slot) -> Value* {                                  \
            CellObject* cell = slot == this_local || slot >= slot_count ? nullptr : slots[slot].get(); \
            return cell ? &cell->value : nullptr;                                            \
        };                                                                                   \
        const Value* lp = h.flags & kLocalLhsVariable ? captured(h.a) : &consts[h.a];        \
        const Value* rp = h.flags & kLocalRhsVariable ? captured(h.b) : &consts[h.b];        \
        Value* dst = captured(h.c);                                                          \
        if (!lp || !rp || !dst || !lp->is_int() || !rp->is_int()) goto run_Fused;             \
        put(*dst, Value::integer(int_arithmetic<TokenKind::op>(lp->as_int(), rp->as_int()))); \
        pc += h.x;                                                                           \
        if (h.flags & kLocalJumpFlag) {                                                      \
            target = original[pc].a;                                                         \
            goto do_jump;                                                                    \
        }                                                                                    \
        goto next_instr;                                                                     \
    }
    run_CellStoredPlus: QV_CELL_STORED_STEP(Plus)
    run_CellStoredMinus: QV_CELL_STORED_STEP(Minus)
    run_CellStoredMultiply: QV_CELL_STORED_STEP(Multiply)
#undef QV_CELL_STORED_STEP
#define QV_LOCAL_STEPS(name) \
    run_Stored##name: QV_STORED_STEP(name) \
    run_Plain##name: QV_PLAIN_STEP(name)
    QV_STORED_OPERATORS(QV_LOCAL_STEPS)
#undef QV_LOCAL_STEPS
#define QV_LOCAL_STEPS(name) run_Jump##name: QV_JUMP_STEP(name)
    QV_JUMP_OPERATORS(QV_LOCAL_STEPS)
#undef QV_LOCAL_STEPS
#undef QV_INT_OPERANDS
    QV_STORED_OPERATORS(QV_NUMBER_STEPS)
#undef QV_NUMBER_STEPS
#undef QV_NUMBER_STEP
    QV_JUMP_OPERATORS(QV_JUMP_NUMBERS)
#undef QV_JUMP_NUMBERS
#undef QV_OTHER_OPERANDS
    jump_decided: {
        const Instruction& h = *ip;
        if (local_holds == ((h.flags & kLocalJumpFlag) != 0)) {
            pc += h.x;
            target = h.c;
            goto do_jump;
        }
        QV_NEXT_PAST(h.x);
    }
    stored_local_done: {
        const Instruction& h = *ip;
        if (h.flags & kLocalJumpFlag) {
            pc += h.x;
            target = original[pc].a;  // the Jump closing the group
            goto do_jump;
        }
        QV_NEXT_PAST(h.x);
    }
    plain_done: {
        const Instruction& h = *ip;
        tags[h.c] = QV_TAG_PAST(h.x);
        QV_NEXT_PAST(h.x);  // the Binary
    }
    run_Test: {
        // A jump on the truth of a variable or a register, as JumpIfFalse or
        // JumpIfTrue decides it; a variable without a value yet takes the
        // original instructions, whose load words the error.
        const Instruction& h = *ip;
        const Value* v = &regs[h.a];
        if (h.flags & kLocalLhsVariable) {
            v = own_variable(h.a);
            if (!v) goto original_resume;
        }
        const bool truth = v->is_bool() ? v->as_bool() : value_truthy(*v);
        if (truth == ((h.flags & kLocalJumpFlag) != 0)) {
            pc += h.x;
            target = h.c;
            goto do_jump;
        }
        QV_NEXT_PAST(h.x);
    }
    original_resume:
        // The original instruction at pc, as a group's fallback runs it:
        // the registers the step left unwritten are written after all.
        ctx.written = nullptr;
    original_at_pc:
        ip = &original[pc];
        goto* dispatch_table[static_cast<std::uint8_t>(ip->op)];
    run_Member: {
        const Instruction& h = *ip;
        if (!locals || ((h.flags & kLocalObjectIsThis) && this_local != h.a)) goto run_Fused;
        const Value& key = (h.flags & kLocalRhsVariable ? locals : consts)[h.b];
        const Value* field = member_in_place(locals[h.a], key, [&] { return (h.flags & kLocalThroughThis) != 0; },
                                             &fused->groups[h.d].field_hint);
        if (!field) goto run_Fused;
        put(regs[h.c], *field);
        tags[h.c] = QV_TAG_PAST(2);
        QV_NEXT_PAST(2);  // the GetMember
    }
    run_CellReturn: {
        // A returned variable read from its cell; `this` in its register,
        // a missing cell (a global, say) and a cell frame's own variable
        // without one take the group's step.
        const Instruction& h = *ip;
        CellObject* cell = h.a == this_local ? nullptr : cell_at_slot(cells, h.a);
        if (!cell) goto run_Fused;
        put(value, cell->value);
        ++pc;  // the ReturnValue
        goto do_return;
    }
    run_Return: {
        const Instruction& h = *ip;
        if (h.flags & kLocalLhsVariable) {
            if (!locals) goto run_Fused;
            put(value, locals[h.a]);
        } else {
            put(value, consts[h.a]);
        }
        ++pc;  // the ReturnValue
        goto do_return;
    }
    run_Global: {
        // LoadName's reading of a global, for a name the function neither
        // declares nor holds in a register or cell.
        const Instruction& h = *ip;
        if (h.b == this_local) {
            // `this`, bound to a register by the call.
            put(regs[h.a], locals[h.b]);
            tags[h.a] = QV_TAG_HERE;
            goto next_instr;
        }
        if (cell_at_slot(cells, h.b)) goto op_LoadName;
        const GlobalCacheEntry& e = gcache[h.b];
        if (e.stamp != globals_stamp()) goto op_LoadName;
        put(regs[h.a], global_value(e));
        tags[h.a] = QV_TAG_HERE;
        goto next_instr;
    }
    run_LoadConst: {
        const Instruction& h = *ip;
        put(regs[h.a], consts[h.b]);
        tags[h.a] = QV_TAG_HERE;
        goto next_instr;
    }
    run_LoadLocal: {
        // LoadName of the function's own variable, from its register.
        if (!locals) goto op_LoadName;
        const Instruction& h = *ip;
        put(regs[h.a], locals[h.b]);
        tags[h.a] = QV_TAG_HERE;
        goto next_instr;
    }
    run_StoreLocal: {
        // StoreName to the function's own variable, into its register; then
        // the Discard of the stored value, and the Jump after it.
        if (!locals) goto op_StoreName;
        put(locals[ip->a], regs[ip->b]);
        goto store_done;
    }
    // The operands of the runnable SetMember at `ip`, its registers checked
    // when the code was made.
#define QV_SET_MEMBER_OPERANDS()                \
    do {                                        \
        set_object = &regs[ip->a];              \
        set_key = &regs[ip->b];                 \
        set_value = &regs[ip->c];               \
        set_in_place = nullptr;                 \
        set_hint = set_member_hint(fused, *ip); \
    } while (0)
    run_SetMember:
        QV_SET_MEMBER_OPERANDS();
        goto set_element;
    run_LoadForStore: {
        // A member store's object load: skipped with the key's load after
        // it when a register holds the variable (MemberStore).
        const Instruction& h = *ip;
        if (!locals || !((h.flags & kLocalLhsVariable) || h.b == this_local)) {
            ctx.written = nullptr;  // its registers are written after all
            goto op_LoadName;
        }
        ++pc;
        goto next_instr;
    }
    // A MemberStore's step: its key is a constant or, for a store by a
    // variable key, the function's own variable.
#define QV_SET_MEMBER_IN_PLACE(key_base)                                        \
    {                                                                           \
        const MemberStore& store = fused->member_stores[ip->d];                 \
        set_hint = &store.field_hint;                                           \
        if (!locals || !(store.own || store.object_slot == this_local)) {       \
            /* Its loads wrote the registers: the SetMember's own step. */      \
            set_object = &regs[ip->a];                                          \
            set_key = &regs[ip->b];                                             \
            set_value = &regs[ip->c];                                           \
            set_in_place = nullptr;                                             \
            goto set_element;                                                   \
        }                                                                       \
        set_object = &locals[store.object_slot];                                \
        set_key = &(key_base)[store.key];                                       \
        set_value = &regs[ip->c];                                               \
        set_in_place = &store;                                                  \
        goto set_element;                                                       \
    }
    run_SetMemberInPlace:
        QV_SET_MEMBER_IN_PLACE(consts)
    run_SetMemberByVariable:
        QV_SET_MEMBER_IN_PLACE(locals)
#undef QV_SET_MEMBER_IN_PLACE
    // An element store's step done, `n` instructions from its head to the
    // SetMember: past it and the Discard with it, or on at the Jump's target.
#define QV_ELEMENT_STORED(n)                 \
    do {                                     \
        if (!(ip->flags & kLocalJumpFlag)) { \
            pc += (n) + ip->x;               \
            goto next_instr;                 \
        }                                    \
        pc += (n) + 2;                       \
        target = ip->d;                      \
        goto do_jump;                        \
    } while (0)
    run_ElementStore: {
        // The loads and the SetMember as one step when the store is the
        // array case of set_element; anything else runs them one by one.
        const Instruction& h = *ip;
        if (!locals || !store_element_in_range(ctx, &locals[h.c], locals[h.a],
                                               (h.flags & kLocalRhsVariable ? locals : consts)[h.b], pc))
            goto original_resume;
        QV_ELEMENT_STORED(3);
    }
    run_ElementStoreByRegister: {
        // The value's load and the SetMember as one step for the array case
        // of set_element; anything else runs the load's step here and the
        // SetMember's after it.
        const Instruction& h = *ip;
        if (h.flags & kLocalLhsVariable ? !locals : false) goto original_at_pc;
        const Value& stored = (h.flags & kLocalLhsVariable ? locals : consts)[h.a];
        if (!store_element_in_range(ctx, &regs[h.b], regs[h.c], stored, pc)) {
            // The load's step, then the SetMember's general store (its
            // array case just failed).
            ++ip;
            put(regs[ip->c], stored);
            tags[ip->c] = QV_TAG_HERE;
            ++pc;
            QV_SET_MEMBER_OPERANDS();
            goto set_member;
        }
        QV_ELEMENT_STORED(1);
    }
#undef QV_ELEMENT_STORED
#undef QV_SET_MEMBER_OPERANDS
    run_AddElement: {
        // The loads, the element read, the + and the store as one step for
        // an element in range and numbers the + takes inline; anything else
        // runs them one by one.
        const Instruction& h = *ip;
        if (!locals) goto original_resume;
        const Value& array = locals[h.c];
        const Value& index = (h.flags & kLocalRhsVariable ? locals : consts)[h.b];
        if (!array.is_array() || !index.is_int()) goto original_resume;
        const ValueItems& items = array.as_array().items;
        const std::int64_t i = index.as_int();
        Value sum;
        if (i < 0 || static_cast<std::uint64_t>(i) >= items.size() ||
            !fast_binary(static_cast<std::uint8_t>(TokenKind::Plus), locals[h.a], items[static_cast<std::size_t>(i)],
                         sum))
            goto original_resume;
        put(locals[h.a], std::move(sum));
        if (!(h.flags & kLocalJumpFlag)) {
            pc += 5 + h.x;  // up to the StoreName and the Discard with it
            goto next_instr;
        }
        pc += 7;  // the Jump
        target = h.d;
        goto do_jump;
    }
    set_element: {
        // The general store's array case inline (store_element_in_range).
        if (store_element_in_range(ctx, set_object, *set_key, *set_value, pc)) goto set_member_done;
        goto set_member;
    }
    store_done: {
        const Instruction& h = *ip;
        if (h.x == 0) goto next_instr;
        ++pc;  // the Discard
        if (!(h.flags & kLocalJumpFlag)) goto next_instr;
        ++pc;
        target = original[pc].a;
        goto do_jump;
    }
    // Loops with their state in registers (loop_lowering.h). A start whose
    // operands would fail, or whose loop does not fit the forms, runs the
    // original start, which makes the general iterator; each step hands an
    // Iterator to the original IterNext. The operand registers were checked
    // when the code was made and keep what the start left while the loop runs.
    run_LoopCountStart: {
        const Instruction& h = *ip;
        const Value& count = regs[h.c];
        const Value* step_v = h.has(kOperandPresent0) ? &regs[h.a] : nullptr;
        if (!count.is_int() || (step_v && !step_v->is_int())) goto op_ForCountStart;
        const std::int64_t n = count.as_int(), s = step_v ? step_v->as_int() : 1;
        std::int64_t last;
        if (n < 0 || s <= 0 || (n > 0 && __builtin_mul_overflow(n - 1, s, &last))) goto op_ForCountStart;
        put(regs[h.b], Value::integer(0));
        tags[h.b] = QV_TAG_HERE;
        goto next_instr;
    }
    run_LoopRangeStart: {
        const Instruction& h = *ip;
        Value &first = regs[h.c], &last = regs[h.a], &step_v = regs[h.d];
        if (!first.is_int() || !last.is_int() || !step_v.is_int() || step_v.as_int() <= 0) goto op_ForRangeStart;
        // The steps are counted: so many that the count could reach its
        // limit take the general iterator, which reports that.
        const std::int64_t f = first.as_int(), l = last.as_int(), s = step_v.as_int();
        const std::uint64_t steps = loop_range_span(f, l) / static_cast<std::uint64_t>(s);
        if (steps >= static_cast<std::uint64_t>(INT64_MAX)) goto op_ForRangeStart;
        put(last, Value::integer(static_cast<std::int64_t>(steps)));
        put(step_v, Value::integer(l < f ? -s : s));
        put(regs[h.b], Value::integer(0));
        tags[h.b] = QV_TAG_HERE;
        goto next_instr;
    }
    run_LoopEachStart: {
        const Instruction& h = *ip;
        const Value& source = regs[h.b];
        switch (source.kind()) {
            case ValueKind::Int:
                if (source.as_int() < 0) goto op_IterStart;
                put(regs[h.a], Value::integer(0));
                break;
            case ValueKind::String:
                if (source.text().size() >= kLoopTextLimit) goto op_IterStart;
                put(regs[h.a], Value::integer(0));
                break;
            case ValueKind::Array: put(regs[h.a], loop_array_snapshot(source.as_array())); break;
            case ValueKind::Object: put(regs[h.a], loop_object_snapshot(source.as_object().map)); break;
            case ValueKind::Bytes: goto op_IterStart;
            default: put(regs[h.a], Value::empty()); break;
        }
        tags[h.a] = QV_TAG_HERE;
        goto next_instr;
    }
    run_LoopCountStep: {
        const Instruction& h = *ip;
        Value& state = regs[h.c];
        if (!state.is_int()) goto op_IterNext;
        const Instruction& start = code[pc - 1];
        const std::int64_t k = state.as_int();
        if (k >= regs[start.c].as_int()) {
            target = h.d;
            goto do_jump;
        }
        put(state, Value::integer(k + 1));
        if (!h.has(kOperandPresent0 | kOperandPresent1)) goto next_instr;
        loop_int_value = start.has(kOperandPresent0) ? k * regs[start.a].as_int() : k;
        loop_int_key = loop_int_value;
        goto loop_store_ints;
    }
    run_LoopRangeStep: {
        const Instruction& h = *ip;
        Value& state = regs[h.c];
        if (!state.is_int()) goto op_IterNext;
        const Instruction& start = code[pc - 1];
        const auto k = static_cast<std::uint64_t>(state.as_int());
        if (k > static_cast<std::uint64_t>(regs[start.a].as_int())) {
            target = h.d;
            goto do_jump;
        }
        put(state, Value::integer(static_cast<std::int64_t>(k + 1)));
        loop_int_key = static_cast<std::int64_t>(k);
        loop_int_value = loop_range_value(regs[start.c].as_int(), regs[start.d].as_int(), k);
        goto loop_store_ints;
    }
    run_LoopEachStep: {
        const Instruction& h = *ip;
        Value& state = regs[h.c];
        if (state.is_int()) {
            const Value& source = regs[code[pc - 1].b];
            if (source.is_int()) {
                const std::int64_t k = state.as_int();
                if (k >= source.as_int()) {
                    target = h.d;
                    goto do_jump;
                }
                put(state, Value::integer(k + 1));
                loop_int_key = loop_int_value = k;
                goto loop_store_ints;
            }
            std::int64_t packed = state.as_int();
            if (!loop_text_next(source.text(), packed, loop_key, loop_value)) {
                target = h.d;
                goto do_jump;
            }
            put(state, Value::integer(packed));
            goto loop_store;
        }
        if (state.is_array()) {
            ValueItems& items = state.as_array().items;
            if (items.size() <= 1) {
                target = h.d;
                goto do_jump;
            }
            if (items[0].is_int()) {
                loop_key = Value::integer(items[0].as_int() - static_cast<std::int64_t>(items.size() - 1));
            } else {
                loop_key = std::move(items.back());
                items.pop_back();
            }
            loop_value = std::move(items.back());
            items.pop_back();
            goto loop_store;
        }
        if (state.is_iterator()) goto op_IterNext;
        target = h.d;
        goto do_jump;
    }
    loop_store_ints: {
        // A pair of Ints; most loops have one variable, their own.
        const Instruction& h = *ip;
        if (h.x == kLoopOwnValueOnly && locals) {
            put(locals[h.b], Value::integer(loop_int_value));
            goto next_instr;
        }
        loop_key = Value::integer(loop_int_key);
        loop_value = Value::integer(loop_int_value);
        goto loop_store;
    }
    loop_store: {
        // The pair into the loop's variables, key first, as IterNext stores it.
        const Instruction& h = *ip;
        if (h.has(kOperandPresent0)) {
            if (Value* variable = own_variable(h.a)) put(*variable, std::move(loop_key));
            else QV_TRY_VOID(vm.store_variable(chunk, cells, h.a, std::move(loop_key), pc));
        }
        if (h.has(kOperandPresent1)) {
            if (Value* variable = own_variable(h.b)) put(*variable, std::move(loop_value));
            else QV_TRY_VOID(vm.store_variable(chunk, cells, h.b, std::move(loop_value), pc));
        }
        goto next_instr;
    }
    run_Binary: {
        const Instruction& h = *ip;
        Value res;
        if (!fast_binary(h.x, regs[h.b], regs[h.c], res) && !guarded_binary(h.x, regs[h.b], regs[h.c], res))
            goto op_Binary;
        put(regs[h.a], std::move(res));
        tags[h.a] = QV_TAG_HERE;
        goto next_instr;
    }
    run_ScriptCall: {
        // A Call of a script function run in place; any other callee, and
        // a call that takes a nested run, takes the Call's own step.
        if constexpr (kSingle) goto run_Unknown;  // single steps run original code
        const Value& callee = regs[ip->b];
        const Chunk* fchunk = &chunk;
        const CellVector* captured = nullptr;
        std::uint32_t index;
        if (callee.is(ValueKind::Function)) {
            fchunk = &function_value_chunk(callee);
            index = callee.function_index();
        } else if (callee.is(ValueKind::Closure)) {
            const ClosureObject& closure = callee.as_closure();
            fchunk = &closure.chunk_as();
            captured = &closure.cells;
            index = closure.function_index;
        } else if (callee.is(ValueKind::LocalFunction)) {
            index = callee.function_index();
        } else {
            goto op_Call;
        }
        if (index >= fchunk->functions.size()) goto op_Call;
        QV_SAVE_PC();  // as enter_frame's
        if (ExecContext* callee_frame = enter_frame_here(fchunk->functions[index], regs, QV_CALL_LIST(ins), nullptr,
                                                         captured, nullptr, frame)) {
            seat(*callee_frame);
            goto frame_start;
        }
        goto op_Call;
    }
    run_MethodLookup: {
        // The GetMember of a method call (MethodSite), or the load of its
        // name before it when that is skipped: a mark in place of the bound
        // method, for the Call that alone reads it. Every other answer, and
        // every error, is GetMember's own.
        const MethodSite& site = fused->method_sites[ip->d];
        const Value& name = consts[site.key_constant];
        if (!site.key_skipped) {
            const Value& key = regs[ip->c];
            if (!key.is_string() || &key.text_object() != &name.text_object()) [[unlikely]]
                goto op_GetMember;
        }
        // The closure holds copies (as GetMember's): see there.
        const void* mark = method_site_mark(site, regs[ip->b], name.text_object(), chunk,
                                            [run = frame, r = ip->b] { return register_is_this(*run, r); });
        if (!mark) goto method_lookup_general;
        put(regs[ip->a], Value::method_mark(ip->b, mark));
        if (site.key_skipped) ++pc;
        goto next_instr;
    method_lookup_general:
        // A method of a kind a module registered, run by the call as
        // call_method runs it. Its member reader is the module's.
        QV_SAVE_PC();
        if (method_site_registered_calls(site, vm, regs[ip->b], name.text_object(), register_is_this(ctx, ip->b))) {
            put(regs[ip->a], Value::method_mark(ip->b, method_site_as_mark(site)));
            if (site.key_skipped) ++pc;
            goto next_instr;
        }
        if (site.key_skipped) {
            // The name's load, as it would have written its register.
            put(regs[ip->c], name);
            tags[ip->c] = QV_TAG_HERE;
            ++pc;
            ip = &original[pc];
        }
        goto op_GetMember;
    }
    run_MethodLookupOnVariable: {
        // The same in place of the receiver's load too, the receiver being
        // the function's own variable: the mark names the variable's
        // register. A run without its variables in registers runs the loads.
        if (!locals) goto original_resume;
        const MethodSite& site = fused->method_sites[ip->d];
        const Value& name = consts[site.key_constant];
        const auto object = static_cast<std::uint32_t>(&locals[site.receiver_slot] - regs);
        const void* mark = method_site_mark(site, regs[object], name.text_object(), chunk,
                                            [run = frame, r = object] { return register_is_this(*run, r); });
        if (!mark) QV_SAVE_PC();  // as method_lookup_general's
        if (mark ||
            method_site_registered_calls(site, vm, regs[object], name.text_object(), register_is_this(ctx, object))) {
            put(regs[ip->a], Value::method_mark(object, mark ? mark : method_site_as_mark(site)));
            pc += 2;
            goto next_instr;
        }
        // The loads, as they would have written their registers.
        put(regs[ip->b], regs[object]);
        tags[ip->b] = QV_TAG_HERE;
        put(regs[ip->c], name);
        tags[ip->c] = static_cast<SourceTag>(pc + 2);
        pc += 2;
        ip = &original[pc];
        goto op_GetMember;
    }
    run_MethodCall: {
        // The Call of a method call: without the mark, the Call's own step
        // (the member read gave what it gives); with it, what calling the
        // bound method would do, the receiver read from the object's
        // register. The class's method found by the member read is the
        // one a call by its name reaches unless the arguments wrote a field
        // of that name.
        const Value& mark = regs[ins.b];
        if (!mark.is_method_mark()) goto op_Call;
        const Value& receiver = regs[mark.method_mark_register()];
        const void* found = mark.method_mark_method();
        if (reinterpret_cast<std::uintptr_t>(found) & 1) goto method_call_builtin;
        const auto* method = static_cast<const Member*>(found);
        if (receiver.as_instance().fields_hide_methods) [[unlikely]]
            goto method_call_bound;
        if constexpr (!kSingle) {
            if (enter_instance_method(method->value, receiver, QV_CALL_LIST(ins))) goto frame_start;
        }
        const Value held = receiver;
        call_result = QV_TRY(call_instance_method_here(method->value, held, QV_CALL_LIST(ins)));
        goto call_finish;
    }
    method_call_builtin: {
        // A method of a built-in kind, or of an object's field: the mark
        // holds the site.
        const Value& mark = regs[ins.b];
        const MethodSite& site =
            *reinterpret_cast<const MethodSite*>(static_cast<const char*>(mark.method_mark_method()) - 1);
        const Value& receiver = regs[mark.method_mark_register()];
        const StringObject& name = consts[site.key_constant].text_object();
        const auto list = QV_CALL_LIST(ins);
        if (receiver.is_array() && site.inline_method == InlineMethod::Push && list.size() == 1) {
            // An array's push of one value, as the method does it: the
            // result is the array. No script runs, so the span is this
            // instruction's and no `exit` can have come.
            receiver.as_array().items.push_back(regs[list[0]]);
            if (span_pc_ != frame_pc) [[unlikely]] {
                put(call_result, receiver);
                goto call_finish;
            }
            // A loop's pushes leave the array in the result's register.
            Value& result = regs[ins.a];
            if (!result.is_array() || &result.as_array() != &receiver.as_array()) put(result, receiver);
            tags[ins.a] = QV_TAG_HERE;
            goto next_instr;
        }
        // An object's field of the method's name holding a script function
        // is what the call runs (below); every other case of these kinds
        // runs the kind's method, whose commonest cases are done here.
        const Value* object_field =
            receiver.is_object() ? method_site_object_field(site, receiver.as_object().map, name) : nullptr;
        if (site.inline_method != InlineMethod::None && !(object_field && object_field->is_script_function()) &&
            builtin_method_inline(site.inline_method, receiver, regs, list, call_result))
            goto call_finish;
        if (receiver.is_array() || receiver.is_string() || receiver.is_int() || receiver.is_float() ||
            receiver.is_object()) {
            // What call_method does for these kinds, whose methods do not
            // depend on the access being through `this`: an object's field
            // holding a script function runs with the object as `this`,
            // anything else is a method of the kind's family. The argument
            // vector goes back to the pool after a family's method.
            const Value held = receiver;
            if (object_field && object_field->is_script_function()) {
                call_result = QV_TRY(vm.call_method(chunk, held, name.view(), false, call_args_vector(list), pc));
                goto call_finish;
            }
            std::vector<Value> args = call_args_vector(list);
            QV_SAVE_PC();
            CallResult r = call_builtin_method(vm, chunk, held, name.view(), args, pc);
            vm.recycle_arg_vector(std::move(args));
            call_result = QV_TRY(std::move(r));
            goto call_finish;
        }
        if (receiver.is_class()) {
            // A static call: what call_method does for a class.
            static_class = &receiver.as_class();
            static_member = method_site_class_member(site, *static_class, name);
            static_name = name.view();
            goto class_call;
        }
        if (receiver.is(ValueKind::Math) && math_method_inline(site.inline_method, regs, list, call_result))
            goto call_finish;
        goto method_call_bound;
    }
    method_call_bound: {
        // The bound method the member read would have made, called by the
        // Call's own step.
        const MethodSite& site = fused->method_sites[method_site_index(ins)];
        const std::uint32_t object = regs[ins.b].method_mark_register();
        if (!regs[object].is(ValueKind::Instance)) {
            // A method of a kind a module registered.
            call_result = QV_TRY(call_registered_here(vm, chunk, regs[object], consts[site.key_constant].text(),
                                                      regs, QV_LIST(ins), pc));
            goto call_finish;
        }
        put(regs[ins.b], Value::bound_method(make_ref<BoundMethodObject>(consts[site.key_constant].text_ref(),
                                                                         regs[object],
                                                                         register_is_this(ctx, object))));
        tags[ins.b] = static_cast<SourceTag>(site.lookup_pc + 1);
        goto op_Call;
    }
#undef QV_LOCAL_OPERANDS
#undef QV_STORED_STEP
#undef QV_PLAIN_STEP
#undef QV_JUMP_STEP
#undef QV_NEXT_PAST

    // After the instructions that may run code, which may call `exit`.
    next_checked:
        if (exit_value) [[unlikely]]
            QV_EXIT_EXITED();
    next_instr:
        if constexpr (kSingle) {
            if (exit_value) [[unlikely]]
                return Flow::exited(*exit_value);
            return Flow::next();
        }
        ++pc;
        QV_DISPATCH();
    run_CodeEnd:
        // Falling off the end leaves pc at the last instruction run, whose
        // span the run leaves current.
        if constexpr (kSingle) goto run_Unknown;
        --pc;
        QV_EXIT_ENDED();

    do_jump:
        if constexpr (kSingle) {
            if (exit_value) [[unlikely]]
                return Flow::exited(*exit_value);
            return Flow::jump_to(target);
        }
        if (step_budget_ && ++steps_run_ > step_budget_) [[unlikely]]
            QV_EXIT_FAILED(runtime_error("step budget exhausted", pc));
        // A target beyond the code ends the run; pc stays at the jump.
        if (target >= count) [[unlikely]]
            QV_EXIT_ENDED();
        pc = target;
        QV_DISPATCH();

    frame_start:
        // The first instruction of a frame entered in place, which every
        // body entered has (enter_frame_here).
        QV_DISPATCH_AT(0);

    do_return:
        if (exit_value) [[unlikely]]
            QV_EXIT_EXITED();
        if constexpr (!kSingle) {
            if (inline_depth_ > base) {
                // Back in the caller, at its Call, whose result records the
                // span of the callee's return: by the instruction's number
                // when both run the same chunk, else with the callee's chunk.
                InlineFrame& f = *inline_frames_[--inline_depth_];
                // A return clears only the registers some path to it
                // writes (fusion.h).
                if (const std::uint32_t k = code[pc].d; k != 0 && ctx.written) [[likely]]
                    ctx.written = &fused->return_clears[2 * (k - 1) + (ctx.locals ? 1 : 0)];
                const Chunk& callee = chunk;
                const std::uint64_t callee_pc = pc;
                const bool same_chunk = &callee == &context_chunk(*f.caller);
                const Span* span = same_chunk ? nullptr : callee.span_at(callee_pc);
                Ref<HeapObject> owner;
                if (span) {
                    if (callee.ref_count() > 0) owner = Ref<HeapObject>(const_cast<Chunk*>(&callee));
                    else span = nullptr;
                }
                // The caller is seated and its result written first: the
                // callee's frame state and result then need not be kept
                // across the releases of its registers. A static call's
                // result is made good while the record holds the instance.
                seat(*f.caller);
                ip = &original[pc];
                if (f.constructs) [[unlikely]] {
                    f.constructs = false;
                    constructor_result(f.receiver, value);
                }
                put(regs[ins.a], std::move(value));
                if (same_chunk) {
                    tags[ins.a] = static_cast<SourceTag>(callee_pc + 1);
                } else {
                    RegisterSource& s = ctx.sources[ins.a];
                    s.span = span;
                    s.variable = nullptr;
                    s.undefined = false;
                    s.span_owner = std::move(owner);
                    tags[ins.a] = span ? kSourceTagRecord : 0;
                    ctx.note_record(ins.a);
                }
                f.end(vm, nullptr);
                current_span_chunk_ = &chunk;
                span_pc_ = frame_pc;
                goto next_instr;
            }
        }
        QV_EXIT_RETURNED();

    do_end:
        if (exit_value) [[unlikely]]
            QV_EXIT_EXITED();
        QV_EXIT_ENDED();

    run_exit: __attribute__((unused));
        if constexpr (!kSingle) {
            if (inline_depth_ > base) {
                if (InlineFrame& f = *inline_frames_[inline_depth_ - 1]; f.constructs) [[unlikely]]
                    constructor_outcome(f.receiver, run_end, *out);
                leave_frame();
                ip = &original[pc];
                if (!settle_call(run_end, *out, pc)) [[unlikely]] {
                    err = std::move(*out->error);
                    out->error.reset();
                    goto on_error;
                }
                call_result = std::move(out->value);
                goto call_finish;
            }
            return run_end;
        } else {
            __builtin_unreachable();
        }

    on_error:
        // Only an error carrying a thrown value can be caught.
        if (kSingle || !err->thrown_value || ctx.handlers.empty()) {
            RuntimeError e = std::move(*err);
            QV_EXIT_FAILED(std::move(e));
        }
        value = std::move(*err->thrown_value);
        err.reset();
    do_throw:
        if (kSingle || ctx.handlers.empty()) QV_EXIT_THROWN();
        {
            TryHandler h = ctx.handlers.back();
            ctx.handlers.pop_back();
            QV_SAVE_PC();
            if (Value* variable = own_variable(h.catch_slot)) {
                *variable = std::move(value);
            } else if (auto stored = store_variable(chunk, cells, h.catch_slot, std::move(value), pc); !stored) {
                QV_EXIT_FAILED(std::move(stored).error());
            }
            target = h.catch_target;
            // A throw from a called script left the callee's span current.
            current_span_chunk_ = &chunk;
            span_pc_ = frame_pc;
        }
        goto do_jump;
    } catch (...) {
        QV_SAVE_PC();
        throw;
    }

#undef ins
#undef ctx
#undef chunk
#undef pc
#undef nregs
#undef gcache
#undef original
#undef QV_LIST
#undef QV_CALL_LIST
#undef QV_EXIT_AS
#undef QV_EXIT_ENDED
#undef QV_EXIT_EXITED
#undef QV_EXIT_RETURNED
#undef QV_EXIT_THROWN
#undef QV_EXIT_FAILED
#undef QV_TAG_HERE
#undef QV_TAG_PAST
#undef QV_DISPATCH
#undef QV_DISPATCH_AT
#undef QV_READ
#undef seat
#undef QV_CHECK_WRITE
#undef QV_WRITE
#undef QV_TRY
#undef QV_TRY_VOID
#undef QV_FAIL
#undef QV_SAVE_PC
}

RunResult Vm::execute_instruction(ExecContext& ctx) {
    try {
        return run_loop<true>(ctx, nullptr);
    } catch (const std::exception&) {
        return fail(current_exception_error(ctx.pc));
    }
}

RuntimeError Vm::current_exception_error(std::uint64_t pc) const {
    try {
        throw;
    } catch (const ValueDepthError& e) {
        return runtime_error(e.what(), pc);
    } catch (const std::bad_alloc&) {
        return runtime_error("out of memory", pc);
    } catch (const std::length_error&) {
        return runtime_error("out of memory", pc);
    } catch (const std::exception& e) {
        return runtime_error(e.what(), pc);
    }
}

RunEnd Vm::run_frames(ExecContext& ctx, std::size_t base, RunOutcome& out) { return run_frames_here(ctx, base, out); }

RuntimeError Vm::frame_exception_error(const ExecContext& ctx, std::size_t base) const {
    return current_exception_error(inline_depth_ > base ? inline_frames_[inline_depth_ - 1]->frame_pc : ctx.pc);
}

RunEnd Vm::resume_frames(ExecContext& ctx, std::size_t base, RunOutcome& out) {
    Deferred<RuntimeError> pending;
    pending = std::move(*out.error);
    out.error.reset();
    for (;;) {
        if (inline_depth_ == base) {
            out.error = std::move(*pending);
            return RunEnd::Failed;
        }
        try {
            return run_loop<false>(ctx, &out, base, &*pending);
        } catch (const std::exception&) {
            pending = frame_exception_error(ctx, base);
        }
    }
}

RunResult Vm::run_chunk(const Chunk& chunk, CellVector* cells, const std::string* function_name,
                        Ref<Chunk> shared_chunk) {
    if (run_depth >= kMaxRunDepth)
        return fail(runtime_error("call depth exceeds " + std::to_string(kMaxRunDepth) + " nested calls",
                                  innermost_pc()));
    // Threads with a smaller stack than the script runner's meet this first.
    if (native_stack_nearly_exhausted(kNativeStackReserve))
        return fail(runtime_error("call depth exceeds the native stack of this thread", innermost_pc()));

    // 1. Source frame. Only the innermost frame is ever read, so a frame
    // equal to it is not pushed again (the common case of a call within one
    // file), and its texts are only copied when it is pushed. A chunk found
    // to need no push is remembered until the frame stack next changes.
    std::string_view frame_file, frame_dir;
    std::string enclosing_file;
    bool make_frame = false;
    ChunkMemo& memo = chunk_memo(chunk);
    const bool frame_known = memo.frame_ok_stamp == frames_stamp_.value();
    if (frame_known) {
    } else if (!chunk.source_file.empty()) {
        make_frame = true;
        frame_file = chunk.source_file;
        if (!chunk.source_dir.empty()) {
            frame_dir = chunk.source_dir;
        } else {
            std::size_t slash = chunk.source_file.rfind('/');
            if (slash == std::string::npos) frame_dir = root_path;
            else frame_dir = slash == 0 ? std::string_view("/") : frame_file.substr(0, slash);
        }
    } else if (!chunk.source_dir.empty()) {
        make_frame = true;
        enclosing_file = current_script_file();
        frame_file = enclosing_file;
        frame_dir = chunk.source_dir;
    }

    if (step_budget_ && ++steps_run_ > step_budget_) [[unlikely]]
        return fail(runtime_error("step budget exhausted", innermost_pc()));
    // Register source tags hold 30-bit instruction numbers; no chunk that
    // fits in memory has more instructions.
    if (chunk.code.size() >= kSourceTagPcMask) [[unlikely]]
        return fail(runtime_error("chunk has too many instructions", innermost_pc()));

    // pc, the handlers and the context live longer than the scope, which
    // reads them last.
    std::uint64_t pc = 0;
    std::vector<TryHandler> handlers;
    // A function whose code allows it keeps its own variables in registers;
    // their cells, which nothing else holds, give their values up.
    const FusedCode* code = cells ? &fused_code_for(chunk) : nullptr;
    const std::size_t locals_count =
        code && code->slot_registers && own_cells_unshared(chunk, *cells) ? chunk.names.list.size() : 0;
    // The runnable code's registers, or the compiled code's for the single
    // step a run begun after `exit` takes.
    const std::uint32_t register_slots =
        exit_value ? chunk.register_count + 1 : fused_code_for(chunk).register_slots;
    ++run_depth;
    limit_fast_depth();
    const RegisterStack::Window window = registers_->acquire(std::size_t{register_slots} + locals_count);
    Ref<ActivationObject> activation;
    ExecContext ctx{chunk, pc,           *this,      window.values, window.tags, window.sources, register_slots,
                    cells, shared_chunk, activation, handlers};
    ctx.cells_own = cells != nullptr;  // a call's vector of its own (invoke_script)
    RunScope scope{*this, ctx, RunSaved{window.mark, current_function_, current_pc_, run_inline_base_, false}};
    if (locals_count) {
        ctx.locals = window.values + register_slots;
        for (std::uint32_t s : code->own_slots) {
            if (s >= cells->size() || !(*cells)[s]) continue;
            ctx.locals[s] = std::move((*cells)[s]->value);
            (*cells)[s] = Ref<CellObject>();
        }
    }
    if (make_frame && (source_frames.empty() || source_frames.back().file != frame_file ||
                       source_frames.back().dir != frame_dir)) {
        source_frames.push_back(SourceFrame{std::string(frame_file), std::string(frame_dir)});
        renew_frames_stamp();
        scope.saved.pushed_frame = true;
    } else {
        memo.frame_ok_stamp = frames_stamp_.value();
    }
    current_function_ = function_name;

    current_pc_ = &pc;
    run_inline_base_ = inline_depth_;
    // The loop checks the exit value only after the instructions that can
    // set it; a run begun with it already set runs one step and exits.
    if (exit_value) [[unlikely]] {
        RunResult r = execute_instruction(ctx);
        if (!r || r->kind == FlowKind::Thrown || r->kind == FlowKind::Exited) return r;
        return Flow::exited(*exit_value);
    }
    RunOutcome out;
    const RunEnd end = run_frames(ctx, inline_depth_, out);
    switch (end) {
        case RunEnd::Returned: return Flow::returned(std::move(out.value));
        case RunEnd::Thrown: return Flow::thrown(std::move(out.value));
        case RunEnd::Exited: return Flow::exited(std::move(out.value));
        case RunEnd::Failed: return fail(std::move(*out.error));
        default: return Flow::ended();
    }
}

RegisterSource register_source_of(const ExecContext& ctx, std::uint32_t r) {
    if (r >= ctx.register_slots) return {};
    const SourceTag t = ctx.source_tags[r];
    if (t == 0) return {};
    if (t & kSourceTagRecord) return ctx.sources[r];
    const std::uint64_t pc = (t & kSourceTagPcMask) - 1;
    RegisterSource s;
    s.span = ctx.chunk.span_at(pc);
    if (!s.span) return {};
    const Instruction& writer = ctx.chunk.code[pc];
    if (writer.op == Opcode::LoadName && writer.b < ctx.chunk.names.list.size()) {
        s.variable = &ctx.chunk.names.list[writer.b];
        s.undefined = (t & kSourceTagUndefined) != 0;
    }
    return s;
}

bool register_is_this(const ExecContext& ctx, std::uint32_t r) {
    // Records (call results) name no variable.
    if (ctx.source_tags[r] & kSourceTagRecord) return false;
    return register_source_is_this(register_source_of(ctx, r));
}

template RunResult Vm::run_loop<true>(ExecContext&, RunOutcome*, std::size_t, RuntimeError*);
template RunEnd Vm::run_loop<false>(ExecContext&, RunOutcome*, std::size_t, RuntimeError*);

}  // namespace qv
