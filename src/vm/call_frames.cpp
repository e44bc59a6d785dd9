// Entering and leaving the frames of the dispatch loop: a run's register
// window and the Vm state it changes, and the script calls the loop runs in
// place in its caller's loop (inline_frame.h).
#include "vm/frame_entry.h"

namespace qv {

namespace {

// Whether the cell slot `s` receives one of `function`'s parameters.
bool is_parameter_slot(const FunctionProto& function, std::size_t s) {
    for (const ParamProto& p : function.params)
        if (p.name == s) return true;
    return false;
}

}  // namespace

void Vm::finish_run(const ExecContext& ctx, const RunSaved& saved) {
    if (saved.pushed_frame) {
        source_frames.pop_back();
        renew_frames_stamp();
    }
    release_run(ctx, saved);
    current_pc_ = saved.pc;
    run_inline_base_ = saved.inline_base;
    keep_run_span(ctx);
}

// A frame running in place keeps the Vm's pc as it was: only nested runs,
// which are rare beside calls, read it, so it is found here instead.
std::uint64_t Vm::innermost_pc() const {
    if (inline_depth_ > run_inline_base_) return inline_frames_[inline_depth_ - 1]->frame_pc;
    return current_pc_ ? *current_pc_ : 0;
}

void Vm::keep_run_span(const ExecContext& ctx) {
    // The current span outlives the run (the caller's next instruction
    // replaces it): fix it to this run's last instruction and keep its
    // chunk alive until then.
    const Chunk& chunk = ctx.chunk;
    if (span_pc_ == &ctx.pc) {
        current_span_chunk_ = &chunk;
        kept_span_pc_ = ctx.pc;
        span_kept_ = true;
        span_pc_ = nullptr;
    }
    if (current_span_chunk_ == &chunk && chunk.ref_count() > 0 && current_span_owner_.get() != &chunk)
        current_span_owner_ = Ref<HeapObject>(const_cast<Chunk*>(&chunk));
}

// A new context for a body the record keeps none of, in the next slot in
// turn (the record's earlier call has ended: none is in use).
ExecContext& Vm::switch_frame_context(InlineFrame& f, const CallPlan& plan) {
    const Chunk& body = *plan.function->chunk;
    std::optional<ExecContext>& slot = f.kept_contexts[f.next_kept];
    f.kept_chunks[f.next_kept] = &body;
    f.next_kept = static_cast<std::uint8_t>((f.next_kept + 1) % InlineFrame::kKeptContexts);
    slot.emplace(ExecContext{body, f.frame_pc, *this, nullptr, nullptr, nullptr, plan.register_slots, &f.cells,
                             f.shared_chunk, f.activation, f.handlers});
    f.context = &*slot;
    f.context_chunk = &body;
    return *f.context;
}

// The same for a call whose variables live in cells, or a closure called
// with a receiver (whose own variables and `this` are registers, its other
// variables the captured cells).
ExecContext* Vm::enter_cell_frame(InlineFrame& f, const CallPlan& plan, const Value* regs,
                                  std::span<const std::uint32_t> list, const Value* receiver,
                                  const CellVector* captured, HeapObject* held, ExecContext* caller) {
    const FunctionProto& function = *plan.function;
    const Chunk& body = *function.chunk;
    // The step budget as enter_frame_here keeps it: tested first, the
    // call's step counted once nothing more may throw.
    if (step_budget_ && steps_run_ >= step_budget_) return nullptr;
    f.binds = true;
    // The record may keep the last call's parameter cells of this very
    // function (end_inline_frame); anything else starts from none.
    if (captured || f.cells_for != &function || (f.keeps_this && !receiver)) f.cells.clear();
    f.cells_for = nullptr;  // until the binding is complete
    if (!plan.slot_registers) {
        bind_call_cells(f.cells, function, list.size(), [&](std::size_t i) { return regs[list[i]]; }, captured);
    } else {
        f.cells.assign(captured->begin(), captured->end());
        const std::size_t own = std::min(f.cells.size(), body.local_flags.size());
        for (std::size_t i = 0; i < own; ++i)
            if (body.local_flags[i]) f.cells[i] = nullptr;
    }
    std::optional<std::uint32_t> this_slot;
    if (receiver) {
        this_slot = this_slot_of(body);
        if (this_slot && !plan.slot_registers) bind_this_cell(f.cells, *this_slot, *receiver);
    }
    f.this_slot = this_slot;
    if (!captured) f.cells_for = &function;
    ExecContext& c = frame_context(f, body, plan);
    registers_->acquire_into(plan.window, c.registers, c.source_tags, c.sources, f.saved.window);
    // Nothing from here on may throw.
    if (step_budget_) ++steps_run_;
    Value* body_locals = nullptr;
    std::uint32_t this_local = kNoSlot;
    if (plan.slot_registers) {
        body_locals = c.registers + plan.register_slots;
        bind_call_locals(body_locals, function, plan.params_distinct, plan.inline_bind_args, regs, list);
        if (this_slot) {
            this_local = *this_slot;
            bind_this_register(body_locals[this_local], *receiver);
        }
    }
    c.written = body_locals ? &plan.code->written_with_locals : &plan.code->written;
    return seat_inline_frame(f, c, plan, body_locals, this_local, &f.cells, receiver, held, caller);
}

// The cells a record kept for another function, given up before a call
// that needs none.
void Vm::drop_frame_cells(InlineFrame& f) {
    f.cells.clear();
    f.cells_for = nullptr;
    f.this_slot.reset();
}

ExecContext* Vm::enter_frame_slow(const FunctionProto& function, const Value* regs,
                                  std::span<const std::uint32_t> list, const Value* receiver,
                                  const CellVector* captured, HeapObject* held, ExecContext* caller) {
    const Chunk& body = *function.chunk;
    ChunkMemo& memo = chunk_memo(body);
    if (run_depth >= kMaxRunDepth || exit_value || memo.frame_ok_stamp != frames_stamp_.value()) return nullptr;
    CallPlan& plan = memo.call_plan;
    if (plan.function != &function || !plan.made_for(body)) {
        // A body with no instruction is never planned: a frame entered
        // here always has a first instruction to run.
        if (body.code.empty() || body.code.size() >= kSourceTagPcMask) return nullptr;
        plan_call(plan, function);
    }
    // What may throw (allocations) comes before the frame counts as
    // entered: an exception meanwhile is the Call's own.
    if (inline_depth_ == inline_frames_.size()) inline_frames_.push_back(std::make_unique<InlineFrame>());
    fast_depth_ = fast_depth_limit();
    InlineFrame& f = *inline_frames_[inline_depth_];
    if (!plan.slot_registers || (captured && receiver))
        return enter_cell_frame(f, plan, regs, list, receiver, captured, held, caller);
    // The call's step, tested and counted at once: once its registers are
    // sure to be had, the frame is entered.
    if (step_budget_) {
        if (steps_run_ >= step_budget_) return nullptr;
        registers_->reserve(plan.window);
        ++steps_run_;
    }
    return enter_register_frame(f, plan, regs, list, receiver, captured, held, caller);
}

ExecContext* Vm::enter_inline_frame(const FunctionProto& function, const Value* regs,
                                    std::span<const std::uint32_t> list, const Value* receiver,
                                    const CellVector* captured, HeapObject* held, ExecContext* caller) {
    return enter_frame_here(function, regs, list, receiver, captured, held, caller);
}

void Vm::end_inline_frame(InlineFrame& f) { end_frame_here(f); }

void Vm::plan_call(CallPlan& plan, const FunctionProto& function) {
    const Chunk& body = *function.chunk;
    plan.function = &function;
    plan.code_end = body.code.data() + body.code.size();
    plan.names_end = body.names.list.data() + body.names.list.size();
    plan.code = &fused_code_for(body);
    plan.globals = global_slots_for(body);
    plan.slot_registers = runs_with_slot_registers(function, *plan.code);
    plan.in_registers = plan.slot_registers ? &function : nullptr;
    plan.params_distinct = params_distinct(function);
    plan.inline_bind_args = plan.params_distinct ? static_cast<std::uint32_t>(function.params.size()) : UINT32_MAX;
    plan.register_slots = plan.code->register_slots;
    plan.window = plan.register_slots + (plan.slot_registers ? static_cast<std::uint32_t>(body.names.list.size()) : 0);
    plan.this_slot = this_slot_of(body).value_or(kNoSlot);
    plan.this_holds_receiver = plan.slot_registers && plan.this_slot != kNoSlot && !plan.code->this_assigned;
    plan.function_name = function.name.empty() ? nullptr : &function.name;
}

// A parameter's cell (or that of `this`) that nothing else holds stays in
// the record, empty, for the next call of the same function, which would
// make it anew.
void Vm::release_frame_cells(InlineFrame& f) {
    for (std::size_t s = 0; s < f.cells.size(); ++s) {
        Ref<CellObject>& cell = f.cells[s];
        if (!cell) continue;
        const bool is_this = f.this_slot == s;
        if (f.cells_for && cell->ref_count() == 1 && (is_this || is_parameter_slot(*f.cells_for, s))) {
            cell->value = Value();
            f.keeps_this = f.keeps_this || is_this;
        } else {
            cell = Ref<CellObject>();
        }
    }
}

}  // namespace qv
