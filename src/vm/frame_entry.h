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
    // is kept across the releases of the registers.
    current_function_ = saved.function;
    if (saved.pushed_frame) {
        source_frames.pop_back();
        frames_stamp_.renew();
    }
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
    if (f.context && &f.context->chunk == &body) [[likely]]
        return *f.context;
    // A record cycling through a few bodies finds the one it kept.
    for (std::size_t i = 0; i < InlineFrame::kKeptContexts; ++i) {
        if (f.kept_chunks[i] == &body) {
            f.context = &*f.kept_contexts[i];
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

// A script call run in place, as run_chunk and invoke_script would run it:
// the body of `function`, its arguments from the registers in `list` of the
// caller's frame. Null (and nothing done) when the call takes a nested run
// instead, which answers each of these cases: a source frame to push, the
// depth limit or the step budget reached, an exit pending.
[[gnu::always_inline]] inline ExecContext* Vm::enter_frame_here(const FunctionProto& function, const Value* regs,
                                                                std::span<const std::uint32_t> list,
                                                                const Value* receiver, const CellVector* captured,
                                                                HeapObject* held, ExecContext* caller) {
    const Chunk& body = *function.chunk;
    ChunkMemo& memo = chunk_memo(body);
    if (run_depth >= kMaxRunDepth || exit_value || memo.frame_ok_stamp != frames_stamp_.value()) [[unlikely]]
        return nullptr;
    CallPlan& plan = memo.call_plan;
    if (plan.function != &function || plan.code_end != body.code.data() + body.code.size() ||
        plan.names_end != body.names.list.data() + body.names.list.size()) [[unlikely]] {
        // A body with no instruction is never planned: a frame entered
        // here always has a first instruction to run.
        if (body.code.empty() || body.code.size() >= kSourceTagPcMask) return nullptr;
        plan_call(plan, function);
    }
    // What may throw (allocations) comes before the frame counts as
    // entered: an exception meanwhile is the Call's own.
    auto record = inline_frames_.begin() + static_cast<std::ptrdiff_t>(inline_depth_);
    if (record == inline_frames_.end()) [[unlikely]] {
        inline_frames_.push_back(std::make_unique<InlineFrame>());
        record = inline_frames_.end() - 1;
    }
    InlineFrame& f = **record;
    if (!plan.slot_registers || (captured && receiver)) [[unlikely]]
        return enter_cell_frame(f, plan, regs, list, receiver, captured, held, caller);
    // The call's step, tested and counted at once: once its registers are
    // sure to be had, the frame is entered.
    if (step_budget_) [[unlikely]] {
        if (steps_run_ >= step_budget_) return nullptr;
        registers_->reserve(plan.window);
        ++steps_run_;
    }
    // The function's variables and `this` are registers: the call has no
    // cell of its own. Without `this` to bind, it changes no slot of its
    // cell vector, only the values of captured cells, so a closure runs on
    // its own vector, whose own slots it never fills.
    // An empty vector keeps nothing: which function it kept cells for, or
    // the slot of `this`, matters no more (enter_cell_frame sets both).
    if (!f.cells.empty()) [[unlikely]]
        drop_frame_cells(f);
    ExecContext& c = frame_context(f, body, plan);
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
