// Entering and leaving a frame that runs in place in its caller's loop
// (inline_frame.h): inlined where the loop makes its calls and returns, and
// behind Vm::enter_inline_frame and Vm::end_inline_frame for native code.
#pragma once

#include "vm/calls_invoke.h"
#include "vm/calls_methods.h"
#include "vm/chunk_memo.h"
#include "vm/inline_frame.h"
#include "vm/register_stack.h"
#include "vm/vm.h"

namespace qv {

// The register of `this` given the receiver.
[[gnu::always_inline]] inline void bind_this_register(Value& slot, const Value& receiver) noexcept {
    Value copy(receiver);
    slot.~Value();
    ::new (&slot) Value(std::move(copy));
}

[[gnu::always_inline]] inline void Vm::release_run(const ExecContext& ctx, const RunSaved& saved) {
    // What the run changed on the Vm comes back first, so that none of it
    // is kept across the releases of the registers. A frame in place never
    // pushes a source frame (finish_run pops a nested run's).
    current_function_ = saved.function;
    --run_depth;
    // A run with its variables in registers clears them with its own
    // (FusedCode::written_with_locals), or with the whole window.
    registers_->release(saved.window, ctx.registers, ctx.source_tags, ctx.sources, ctx.written, ctx.record_count,
                        ctx.record_regs);
}

// A frame record's context for a call of `plan`'s function: a record that
// ran this body last keeps its context, and only what differs between runs
// is set again (seat_inline_frame).
[[gnu::always_inline]] inline ExecContext& Vm::frame_context(InlineFrame& f, const Chunk& body, const CallPlan& plan) {
    if (f.context_chunk == &body) [[likely]]
        return *f.context;
    // A record cycling through a few bodies finds the one it kept.
    for (std::size_t i = 0; i < InlineFrame::kKeptContexts; ++i) {
        if (f.kept_chunks[i] == &body) {
            f.context = &*f.kept_contexts[i];
            f.context_chunk = &body;
            return *f.context;
        }
    }
    return switch_frame_context(f, plan);
}

// The rest of entering a frame, once its registers are taken (into `c` and
// the record's mark), its variables bound and the registers its end clears
// chosen (`c.written`): its record and context, and
// the Vm's innermost function and span (its pc stays the run's: innermost_pc).
[[gnu::always_inline]] inline ExecContext* Vm::seat_inline_frame(InlineFrame& f, ExecContext& c, const CallPlan& plan,
                                                                 Value* body_locals, std::uint32_t this_local,
                                                                 CellVector* run_cells, const Value* receiver,
                                                                 HeapObject* held, ExecContext* caller) {
    ++inline_depth_;
    ++run_depth;
    // Nothing to keep when the register of `this` holds the receiver for
    // the whole call (it holds its methods' chunk too).
    if (receiver && !(body_locals && this_local != kNoSlot && plan.this_holds_receiver)) {
        f.receiver = *receiver;
        if (held) f.held = Ref<HeapObject>(held);
        f.binds = true;
    }
    f.caller = caller;
    f.frame_pc = 0;
    f.saved.function = current_function_;
    // A record never pushes a source frame: `saved.pushed_frame` stays false.
    // A kept context is matched by its chunk's address alone, which a
    // freed chunk's successor may take: its register count is set anew.
    c.register_slots = plan.register_slots;
    c.cells = run_cells;
    c.record_count = 0;
    c.fused = plan.code;
    c.global_slots = plan.globals;
    c.locals = body_locals;
    c.this_local = this_local;
    current_function_ = plan.function_name;
    current_span_chunk_ = &c.chunk;
    span_pc_ = &f.frame_pc;
    return &c;
}

// The variables of a call of `plan`'s function are registers: the call has
// no cell of its own, and its record is `f`.
[[gnu::always_inline]] inline ExecContext* Vm::enter_register_frame(InlineFrame& f, const CallPlan& plan,
                                                                    const Value* regs,
                                                                    std::span<const std::uint32_t> list,
                                                                    const Value* receiver, const CellVector* captured,
                                                                    HeapObject* held, ExecContext* caller) {
    const FunctionProto& function = *plan.function;
    // Without `this` to bind, the call changes no slot of its cell vector,
    // only the values of captured cells, so a closure runs on its own
    // vector, whose own slots it never fills.
    // An empty vector keeps nothing: which function it kept cells for, or
    // the slot of `this`, matters no more (enter_cell_frame sets both).
    if (!f.cells.empty()) [[unlikely]]
        drop_frame_cells(f);
    ExecContext& c = frame_context(f, *function.chunk, plan);
    registers_->acquire_into(plan.window, c.registers, c.source_tags, c.sources, f.saved.window);
    // Nothing from here on may throw.
    Value* body_locals = c.registers + plan.register_slots;
    bind_call_locals(body_locals, function, plan.params_distinct, plan.inline_bind_args, regs, list);
    std::uint32_t this_local = kNoSlot;
    if (receiver && plan.this_slot != kNoSlot) {
        this_local = plan.this_slot;
        bind_this_register(body_locals[this_local], *receiver);
    }
    c.written = &plan.code->written_with_locals;
    return seat_inline_frame(f, c, plan, body_locals, this_local,
                             captured ? const_cast<CellVector*>(captured) : &f.cells, receiver, held, caller);
}

// A script call run in place, as run_chunk and invoke_script would run it:
// the body of `function`, its arguments from the registers in `list` of the
// caller's frame. Null (and nothing done) when the call takes a nested run
// instead, which answers each of these cases: a source frame to push, the
// depth limit or the step budget reached, an exit pending.
// The common case tests three words: the entry stamp (no source frame to
// push, no exit pending, no step budget), the depth (a record made and the
// depth limit far) and the plan (made for this function with its variables
// in registers, and for the body's code and names as they are). Every
// other case takes enter_frame_slow.
[[gnu::always_inline]] inline ExecContext* Vm::enter_frame_here(const FunctionProto& function, const Value* regs,
                                                                std::span<const std::uint32_t> list,
                                                                const Value* receiver, const CellVector* captured,
                                                                HeapObject* held, ExecContext* caller) {
    const Chunk& body = *function.chunk;
    ChunkMemo& memo = chunk_memo(body);
    const CallPlan& plan = memo.call_plan;
    if (memo.frame_ok_stamp != entry_stamp_ || inline_depth_ >= fast_depth_ || plan.in_registers != &function ||
        !plan.made_for(body) || (captured && receiver)) [[unlikely]]
        return enter_frame_slow(function, regs, list, receiver, captured, held, caller);
    return enter_register_frame(*inline_frames_[inline_depth_], plan, regs, list, receiver, captured, held, caller);
}

[[gnu::always_inline]] inline void Vm::InlineFrame::end(Vm& vm, Value* returned) {
    handlers.clear();  // before the registers, for the same reason
    vm.release_run(*context, saved);
    // A run that made closures made its shared chunk handle first.
    if (shared_chunk) [[unlikely]] {
        shared_chunk = Ref<Chunk>();
        if (activation) activation = Ref<ActivationObject>();
    }
    // What a call with a receiver or cells of its own kept until its end.
    if (binds) [[unlikely]] {
        binds = false;
        if (constructs) {
            constructs = false;
            if (returned) constructor_result(receiver, *returned);
        }
        if (held) held = Ref<HeapObject>();
        if (!receiver.is_null()) receiver = Value();
        keeps_this = false;
        if (!cells.empty()) vm.release_frame_cells(*this);
    }
}

[[gnu::always_inline]] inline void Vm::end_frame_here(InlineFrame& f) { f.end(*this, nullptr); }

}  // namespace qv
