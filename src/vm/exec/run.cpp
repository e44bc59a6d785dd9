// Runs and frames: run_chunk, the entry and end of a frame, and the Vm's
// current span and pc as the frames give them.
#include <algorithm>
#include <stdexcept>

#include "lang/value_graph.h"
#include "platform/native_stack.h"
#include "vm/calls_invoke.h"
#include "vm/chunk_memo.h"
#include "vm/exec/blame.h"
#include "vm/exec/frames.h"
#include "vm/exec/quick_entry.h"
#include "vm/exec/reference.h"
#include "vm/vm.h"

namespace qv {

using exec::Frame;
using exec::NameMode;
using exec::RunCode;

// Ends run_chunk's frame on every way out of it: its span kept, the source
// frame it pushed popped, the frame ended.
struct RunFrameGuard {
    Vm& vm;
    Frame& frame;
    const Chunk& chunk;
    ~RunFrameGuard() {
        if (frame.code) vm.keep_span(frame);
        else vm.keep_span_owner(chunk);
        if (frame.flags & exec::kFramePushedSource) {
            vm.source_frames.pop_back();
            vm.renew_frames_stamp();
        }
        vm.end_frame(frame);
    }
};

namespace {

// Whether no cell of a function's own variables is held elsewhere.
bool own_cells_unshared(const Chunk& chunk, const CellVector& cells) {
    for (std::size_t s = 0; s < cells.size(); ++s)
        if (cells[s] && cells[s]->ref_count() != 1 && chunk.is_local(static_cast<std::uint32_t>(s))) return false;
    return true;
}

// The way a run of `chunk` on `cells` (a call's own vector, or none) finds
// its names: a function keeps its variables in registers when its code
// allows it and no cell of them is held elsewhere (those its closures name
// stay in cells); `this` too, when the call bound it and makes no closures.
NameMode run_mode(const Chunk& chunk, const CellVector* cells) {
    if (!cells) return NameMode::TopLevel;
    if (exec::code_needs_cells(chunk) || !own_cells_unshared(chunk, *cells)) return NameMode::Cells;
    if (chunk_makes_closures(chunk)) return NameMode::CapturedCells;
    if (const std::optional<std::uint32_t> slot = this_slot_of(chunk)) {
        if (CellObject* cell = cell_at_slot(cells, *slot); cell && cell->ref_count() == 1) return NameMode::RegistersWithThis;
    }
    return NameMode::Registers;
}

// The quick way of entering calls of `function` as this one enters
// (`code`, a receiver or not), when its parameters are registers of their
// own.
[[gnu::noinline]] void plan_call(CallPlan& plan, const FunctionProto& function, const RunCode* code, bool receiver) {
    if (plan.function != &function) {
        plan = CallPlan{};
        plan.function = &function;
        plan.name = function.name.empty() ? nullptr : &function.name;
    }
    CallWay& way = receiver ? plan.with_receiver : plan.plain;
    way = CallWay{};
    for (const ParamProto& p : function.params) {
        const std::uint16_t r = p.name < code->local_register.size() ? code->local_register[p.name] : exec::kNoTag;
        if (r == exec::kNoTag || std::find(way.params.begin(), way.params.end(), r) != way.params.end()) {
            way.params.clear();
            return;
        }
        way.params.push_back(r);
    }
    if (code->mode == NameMode::RegistersWithThis) way.this_register = code->this_register;
    way.code = code;
}

}  // namespace

RunResult Vm::run_chunk(const Chunk& chunk, CellVector* cells, const std::string* function_name,
                        Ref<Chunk> shared_chunk) {
    if (run_depth() >= kMaxRunDepth)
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
    if (chunk.code.size() >= (std::size_t{1} << 31)) [[unlikely]]
        return fail(runtime_error("chunk has too many instructions", innermost_pc()));

    // The reference interpreter runs the compiled code itself, and so does
    // a run begun while an exit is pending (its first instruction ends it)
    // or of a chunk the translation refuses.
    const NameMode mode = run_mode(chunk, cells);
    const RunCode* code = plain_code_requested() || exit_value ? nullptr : run_code_for(chunk, mode);
    const std::uint32_t window = code ? code->window : chunk.register_count + 1;
    stack_->reserve(window);
    Frame& f = *stack_->push_frame();
    bool opened = false;
    f.base = stack_->acquire(window, opened);
    f.code = code;
    f.ip = code ? code->code.data() : nullptr;
    f.window = window;
    f.flags = exec::kFrameBoundary | (opened ? exec::kFrameOpenedBlock : 0);
    f.cells = cells;
    f.function_name = function_name;
    f.reference_pc = nullptr;
    f.shared_chunk = std::move(shared_chunk);
    RunFrameGuard guard{*this, f, chunk};
    if (code && mode != NameMode::Cells && mode != NameMode::TopLevel) {
        // The function's own variables in registers give their cells' values
        // up to them; nothing else holds those cells.
        for (std::uint32_t s = 0; s < code->local_register.size() && s < cells->size(); ++s) {
            const std::uint16_t r = code->local_register[s];
            if (r == exec::kNoTag || !(*cells)[s]) continue;
            f.base[r] = std::move((*cells)[s]->value);
            (*cells)[s] = Ref<CellObject>();
        }
    }
    if (make_frame && (source_frames.empty() || source_frames.back().file != frame_file ||
                       source_frames.back().dir != frame_dir)) {
        source_frames.push_back(SourceFrame{std::string(frame_file), std::string(frame_dir)});
        renew_frames_stamp();
        f.flags |= exec::kFramePushedSource;
    } else {
        memo.frame_ok_stamp = frames_stamp_.value();
    }
    if (!code) {
        ExecContext ctx{chunk, 0, *this, f.base, window, cells, f.shared_chunk, f.activation};
        ctx.window_slots = window;
        ctx.cells_own = cells != nullptr;  // a call's vector of its own (invoke_script)
        f.reference_pc = &ctx.pc;
        RunResult r = run_reference(ctx);
        // The frame outlives the context: its pc is read no more.
        f.reference_pc = nullptr;
        return r;
    }
    go_live(f);
    RunOutcome out;
    const RunEnd end = execute(out);
    switch (end) {
        case RunEnd::Returned: return Flow::returned(std::move(out.value));
        case RunEnd::Thrown: return Flow::thrown(std::move(out.value));
        case RunEnd::Exited: return Flow::exited(std::move(out.value));
        case RunEnd::Failed: return fail(std::move(*out.error));
        default: return Flow::ended();
    }
}

Frame* Vm::enter_call(const FunctionProto& function, const Value* from, std::span<const std::uint32_t> args,
                      const Value* receiver, const CellVector* captured, Deferred<RuntimeError>& err) {
    const Chunk& body = *function.chunk;
    ChunkMemo& memo = chunk_memo(body);
    // A body from another source, or a run while an exit is pending, takes
    // the general way (run_chunk), which answers them.
    if (memo.frame_ok_stamp != frames_stamp_.value() || exit_value) [[unlikely]]
        return nullptr;
    if (run_depth() >= kMaxRunDepth) [[unlikely]] {
        err = runtime_error("call depth exceeds " + std::to_string(kMaxRunDepth) + " nested calls", innermost_pc());
        return nullptr;
    }
    // A call planned before, with no budget to count: the quick entry.
    if (memo.call_plan.function == &function && !step_budget_) [[likely]] {
        const CallWay& way = receiver ? memo.call_plan.with_receiver : memo.call_plan.plain;
        if (Frame* f = exec::enter_quick(*stack_, memo.call_plan, way, from, args.data(),
                                         static_cast<std::uint32_t>(args.size()), captured, receiver))
            return f;
    }
    const bool registers = calls_keep_registers(memo, function);
    const NameMode mode = !registers                         ? NameMode::Cells
                          : chunk_makes_closures(body)       ? NameMode::CapturedCells
                          : receiver && this_slot_of(body)   ? NameMode::RegistersWithThis
                                                             : NameMode::Registers;
    const RunCode* code = run_code_for(body, mode);
    if (!code) [[unlikely]]
        return nullptr;
    const bool own_cells = mode == NameMode::Cells || mode == NameMode::CapturedCells;
    if (!own_cells) {
        CallWay& way = receiver ? memo.call_plan.with_receiver : memo.call_plan.plain;
        if (memo.call_plan.function != &function || way.code != code) [[unlikely]]
            plan_call(memo.call_plan, function, code, receiver != nullptr);
    }
    if (step_budget_ && ++steps_run_ > step_budget_) [[unlikely]] {
        err = runtime_error("step budget exhausted", innermost_pc());
        return nullptr;
    }
    // What may throw comes first: the frame is entered once nothing can.
    stack_->reserve(code->window);
    Frame& f = *stack_->next_frame();
    if (mode == NameMode::Cells) {
        try {
            bind_call_cells(f.own_cells, function, args.size(), [&](std::size_t i) { return from[args[i]]; },
                            captured);
            if (receiver) bind_call_receiver(f.own_cells, body, *receiver);
        } catch (...) {
            f.own_cells.clear();
            throw;
        }
    } else if (mode == NameMode::CapturedCells) {
        // Only the parameters its closures name get cells; the others are
        // bound to their registers below.
        try {
            bind_captured_call_cells(f.own_cells, function, code->local_register, args.size(),
                                     [&](std::size_t i) { return from[args[i]]; }, captured);
            if (receiver) bind_call_receiver(f.own_cells, body, *receiver);
        } catch (...) {
            f.own_cells.clear();
            throw;
        }
    }
    stack_->push_frame();
    bool opened = false;
    Value* base = stack_->acquire(code->window, opened);
    f.base = base;
    f.code = code;
    f.ip = code->code.data();
    f.window = code->window;
    f.flags = opened ? exec::kFrameOpenedBlock : 0;
    f.function_name = function.name.empty() ? nullptr : &function.name;
    f.reference_pc = nullptr;
    if (own_cells) {
        f.flags |= exec::kFrameOwnCells;
        f.cells = &f.own_cells;
    } else {
        f.cells = const_cast<CellVector*>(captured);
    }
    if (mode != NameMode::Cells) {
        // The registers come Empty: missing arguments take their defaults,
        // and of two parameters of one name the later wins.
        const std::size_t n = function.params.size();
        const ParamProto* params = function.params.data();
        const std::size_t given = std::min(n, args.size());
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint16_t r = code->local_register[params[i].name];
            if (r == exec::kNoTag) continue;  // in its cell
            base[r] = i < given                  ? from[args[i]]
                      : params[i].default_value ? *params[i].default_value
                                                : Value::empty();
        }
        if (mode == NameMode::RegistersWithThis) base[code->this_register] = *receiver;
    }
    return &f;
}

void Vm::end_frame(Frame& f) { stack_->end_frame(f); }

void Vm::go_live(const Frame& f) noexcept {
    (void)f;
    span_live_ = true;
    span_kept_ = false;
}

void Vm::keep_span_owner(const Chunk& chunk) {
    if (current_span_chunk_ == &chunk && chunk.ref_count() > 0 && current_span_owner_.get() != &chunk)
        current_span_owner_ = Ref<HeapObject>(const_cast<Chunk*>(&chunk));
}

void Vm::keep_span(const Frame& f) {
    // The current span outlives the frame (the caller's next instruction
    // replaces it): fixed to its last instruction, its chunk kept alive.
    if (!span_live_) return;
    const Chunk& chunk = *f.code->chunk;
    span_live_ = false;
    span_kept_ = true;
    current_span_chunk_ = &chunk;
    kept_span_pc_ = f.code->origin[f.at()];
    keep_span_owner(chunk);
}

const std::string* Vm::current_function_name() const noexcept {
    const Frame* f = stack_->top();
    return f ? f->function_name : nullptr;
}

std::uint32_t Vm::run_depth() const noexcept {
    return outer_run_depth + static_cast<std::uint32_t>(stack_->depth());
}

const Span* Vm::live_span() const noexcept {
    const Frame* f = stack_->top();
    if (!f || !f->code) return nullptr;
    return f->code->chunk->span_at(f->code->origin[f->at()]);
}

std::uint64_t Vm::innermost_pc() const {
    const Frame* f = stack_->top();
    if (!f) return 0;
    if (f->code) return f->code->origin[f->at()];
    return f->reference_pc ? *f->reference_pc : 0;
}

Value Vm::call_span_tag(const Chunk& chunk, std::uint64_t pc) const {
    // No script ran: the span is the call's own.
    if (span_live_) return exec::writer_tag(pc, false);
    if (!span_kept_ || !current_span_chunk_->span_at(kept_span_pc_)) return Value::integer(0);
    if (current_span_chunk_ == &chunk) return exec::span_tag(kept_span_pc_);
    // A span in a chunk the run does not hold counts only while it is kept alive.
    if (current_span_owner_.get() != current_span_chunk_) return Value::integer(0);
    return Value::function(current_span_owner_, static_cast<std::uint32_t>(kept_span_pc_));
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

}  // namespace qv
