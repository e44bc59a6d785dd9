// The dispatch loop: one run of a chunk, one instruction per step.
#include <new>
#include <stdexcept>

#include "lang/token.h"
#include "vm/exec.h"
#include "vm/iterators.h"
#include "vm/register_stack.h"
#include "vm/vm.h"

namespace qv {
namespace {

// The outcome of one step inside the loop; the error only when kind is unset.
struct StepOut {
    FlowKind kind = FlowKind::Next;
    Value value;
    std::uint64_t target = 0;
    std::optional<RuntimeError> error;
};

inline bool numeric_kind(const Value& v) { return v.is_int() || v.is_float() || v.is_bool(); }

}  // namespace

// Restores what a run changed on the Vm, on every path out of it.
struct RunScope {
    Vm& vm;
    const Chunk& chunk;
    Vm::RegisterStack::Window window;
    const std::string* saved_function;
    const std::uint64_t* saved_pc;
    bool pushed_frame = false;

    ~RunScope() {
        vm.registers_->release(window);
        vm.current_function_ = saved_function;
        vm.current_pc_ = saved_pc;
        if (pushed_frame) vm.source_frames.pop_back();
        --vm.run_depth;
        // The current span outlives the run (the caller's next instruction
        // replaces it), so keep its chunk alive until then.
        if (vm.current_span_chunk_ == &chunk && chunk.ref_count() > 0)
            vm.current_span_owner_ = Ref<HeapObject>(const_cast<Chunk*>(&chunk));
    }
};

namespace {

[[gnu::always_inline]] inline void source_here(const Vm& vm, RegisterSource& s) {
    s.span = vm.current_span();
    s.variable = nullptr;
    s.undefined = false;
    if (s.keep) [[unlikely]] s.keep = {};
}

RuntimeError internal_exception_error(const Vm& vm, std::uint64_t pc, const char* what) {
    return vm.runtime_error(what, pc);
}

// Runs the instruction at ctx.pc. Written once and inlined into the loop.
[[gnu::always_inline]] inline void step(ExecContext& ctx, StepOut& out) {
    Vm& vm = ctx.vm;
    const Chunk& chunk = ctx.chunk;
    const std::uint64_t pc = ctx.pc;
    const Instruction& ins = chunk.code[pc];
    Value* regs = ctx.registers;
    RegisterSource* srcs = ctx.sources;
    const std::uint32_t nregs = ctx.register_slots;

#define QV_READ(r)                                                       \
    ({                                                                   \
        std::uint32_t qv_r_ = (r);                                       \
        if (qv_r_ >= nregs) [[unlikely]] {                               \
            out.error = exec::register_read_error(qv_r_, pc);            \
            return;                                                      \
        }                                                                \
        &regs[qv_r_];                                                    \
    })
#define QV_CHECK_WRITE(r)                                                \
    do {                                                                 \
        if ((r) >= nregs) [[unlikely]] {                                 \
            out.error = exec::register_write_error((r), pc);             \
            return;                                                      \
        }                                                                \
    } while (0)
#define QV_WRITE(r, v)                                                   \
    do {                                                                 \
        std::uint32_t qv_w_ = (r);                                       \
        QV_CHECK_WRITE(qv_w_);                                           \
        regs[qv_w_] = (v);                                               \
        source_here(vm, srcs[qv_w_]);                                    \
    } while (0)
#define QV_TRY(expr)                                                     \
    ({                                                                   \
        auto qv_res_ = (expr);                                           \
        if (!qv_res_) [[unlikely]] {                                     \
            out.error = std::move(qv_res_).error();                      \
            return;                                                      \
        }                                                                \
        std::move(qv_res_).value();                                      \
    })
#define QV_TRY_VOID(expr)                                                \
    do {                                                                 \
        auto qv_res_ = (expr);                                           \
        if (!qv_res_) [[unlikely]] {                                     \
            out.error = std::move(qv_res_).error();                      \
            return;                                                      \
        }                                                                \
    } while (0)

    switch (ins.op) {
        case Opcode::LoadConst: {
            if (ins.b >= chunk.constants.size()) [[unlikely]] {
                out.error = vm.runtime_error("constant pool subscript out of bounds", pc);
                return;
            }
            QV_WRITE(ins.a, chunk.constants[ins.b]);
            return;
        }
        case Opcode::Move: {
            const Value* v = QV_READ(ins.b);
            QV_CHECK_WRITE(ins.a);
            regs[ins.a] = *v;
            if (vm.current_span()) srcs[ins.a] = srcs[ins.b];
            else srcs[ins.a] = RegisterSource{};
            return;
        }
        case Opcode::LoadName: {
            const std::string* name = QV_TRY(vm.chunk_symbol_at(chunk, ins.b, pc));
            QV_CHECK_WRITE(ins.a);
            bool found = true;
            Value v;
            if (CellObject* cell = cell_at_slot(ctx.cells, ins.b)) {
                v = cell->value;
            } else if (ctx.cells && chunk.is_local(ins.b)) {
                v = Value::empty();
            } else if (auto g = vm.lookup_global(*name)) {
                v = std::move(*g);
            } else if (auto f = builtin_function_value(*name)) {
                v = std::move(*f);
            } else if (auto o = builtin_global_object(*name)) {
                v = std::move(*o);
            } else {
                v = Value::empty();
                found = false;
            }
            regs[ins.a] = std::move(v);
            RegisterSource& s = srcs[ins.a];
            if (const Span* span = vm.current_span()) {
                s.span = span;
                s.variable = name;
                s.undefined = !found;
            } else {
                s.span = nullptr;
                s.variable = nullptr;
                s.undefined = false;
            }
            if (s.keep) s.keep = {};
            return;
        }
        case Opcode::StoreName: {
            const Value* v = QV_READ(ins.b);
            QV_TRY_VOID(vm.store_name(chunk, ctx.shared_chunk, ctx.cells, ins.a, *v, pc));
            return;
        }
        case Opcode::DefineConst: {
            const Value* v = QV_READ(ins.b);
            QV_TRY_VOID(vm.define_constant(chunk, ctx.shared_chunk, ctx.cells, ins.a, *v, pc));
            return;
        }
        case Opcode::Destructure: {
            const Value* v = QV_READ(ins.a);
            auto list = chunk.list(ins);
            const std::size_t n = ins.list_count();
            Value source = *v;
            QV_TRY_VOID(vm.destructure(chunk, ctx.shared_chunk, ctx.cells, source, list.subspan(0, n),
                                       list.subspan(n, n), pc));
            return;
        }
        case Opcode::Binary: {
            const Value* l = QV_READ(ins.b);
            const Value* r = QV_READ(ins.c);
            QV_CHECK_WRITE(ins.a);
            if (l->is_int() && r->is_int()) {
                const std::int64_t a = l->as_int(), b = r->as_int();
                const auto ua = static_cast<std::uint64_t>(a), ub = static_cast<std::uint64_t>(b);
                Value res;
                switch (static_cast<TokenKind>(ins.x)) {
                    case TokenKind::Plus: res = Value::integer(static_cast<std::int64_t>(ua + ub)); break;
                    case TokenKind::Minus: res = Value::integer(static_cast<std::int64_t>(ua - ub)); break;
                    case TokenKind::Multiply: res = Value::integer(static_cast<std::int64_t>(ua * ub)); break;
                    case TokenKind::Less: res = Value::boolean(static_cast<double>(a) < static_cast<double>(b)); break;
                    case TokenKind::LessEqual:
                        res = Value::boolean(static_cast<double>(a) <= static_cast<double>(b));
                        break;
                    case TokenKind::Greater:
                        res = Value::boolean(static_cast<double>(a) > static_cast<double>(b));
                        break;
                    case TokenKind::GreaterEqual:
                        res = Value::boolean(static_cast<double>(a) >= static_cast<double>(b));
                        break;
                    case TokenKind::Equal:
                        res = Value::boolean(static_cast<double>(a) == static_cast<double>(b));
                        break;
                    case TokenKind::NotEqual:
                        res = Value::boolean(static_cast<double>(a) != static_cast<double>(b));
                        break;
                    case TokenKind::StrictEqual: res = Value::boolean(a == b); break;
                    case TokenKind::StrictNotEqual: res = Value::boolean(a != b); break;
                    case TokenKind::Modulo:
                        if (b == 0) goto general;
                        res = Value::integer(b == -1 ? 0 : a % b);
                        break;
                    default: goto general;
                }
                regs[ins.a] = res;
                source_here(vm, srcs[ins.a]);
                return;
            }
            if (l->is_float() && r->is_float()) {
                const double a = l->as_float(), b = r->as_float();
                Value res;
                switch (static_cast<TokenKind>(ins.x)) {
                    case TokenKind::Plus: res = Value::number(a + b); break;
                    case TokenKind::Minus: res = Value::number(a - b); break;
                    case TokenKind::Multiply: res = Value::number(a * b); break;
                    case TokenKind::Less: res = Value::boolean(a < b); break;
                    case TokenKind::LessEqual: res = Value::boolean(a <= b); break;
                    case TokenKind::Greater: res = Value::boolean(a > b); break;
                    case TokenKind::GreaterEqual: res = Value::boolean(a >= b); break;
                    default: goto general;
                }
                regs[ins.a] = res;
                source_here(vm, srcs[ins.a]);
                return;
            }
        general: {
            Value res = QV_TRY(exec::binary(vm, ins.x, *l, *r, srcs[ins.b], srcs[ins.c], pc));
            regs[ins.a] = std::move(res);
            source_here(vm, srcs[ins.a]);
            return;
        }
        }
        case Opcode::IncDec: {
            const Value* v = QV_READ(ins.b);
            QV_CHECK_WRITE(ins.a);
            if (v->is_int()) {
                std::int64_t r;
                if (!__builtin_add_overflow(v->as_int(), static_cast<std::int64_t>(ins.delta()), &r)) {
                    regs[ins.a] = Value::integer(r);
                    source_here(vm, srcs[ins.a]);
                    return;
                }
            }
            Value res = QV_TRY(exec::inc_dec(vm, *v, ins.delta(), pc));
            QV_WRITE(ins.a, std::move(res));
            return;
        }
        case Opcode::Not: {
            const Value* v = QV_READ(ins.b);
            QV_WRITE(ins.a, Value::boolean(!value_truthy(*v)));
            return;
        }
        case Opcode::BitNot: {
            const Value* v = QV_READ(ins.b);
            auto i = value_to_int(*v);
            if (!i) {
                out.error = vm.runtime_error(std::move(i).error(), pc);
                return;
            }
            QV_WRITE(ins.a, Value::integer(~i.value()));
            return;
        }
        case Opcode::MakeArray: {
            auto list = chunk.list(ins);
            std::vector<Value> items;
            items.reserve(list.size());
            for (std::uint32_t r : list) items.push_back(*QV_READ(r));
            QV_WRITE(ins.a, value_array_from(std::move(items)));
            return;
        }
        case Opcode::MakeObject: {
            Value obj = QV_TRY(exec::make_object(ctx, ins));
            QV_WRITE(ins.a, std::move(obj));
            return;
        }
        case Opcode::GetMember: {
            const Value* obj = QV_READ(ins.b);
            const Value* key = QV_READ(ins.c);
            QV_CHECK_WRITE(ins.a);
            // Fast paths: element reads of arrays by an Int index.
            if (obj->is_array() && key->is_int()) {
                const auto& items = obj->as_array().items;
                const std::int64_t i = key->as_int();
                Value v = i >= 0 && static_cast<std::uint64_t>(i) < items.size() ? items[static_cast<std::size_t>(i)]
                                                                                 : Value::empty();
                regs[ins.a] = std::move(v);
                source_here(vm, srcs[ins.a]);
                return;
            }
            auto r = vm.get_member(*obj, *key, register_source_is_this(srcs[ins.b]));
            if (!r) {
                out.error = vm.runtime_error(std::move(r).error(), pc);
                return;
            }
            regs[ins.a] = std::move(r).value();
            source_here(vm, srcs[ins.a]);
            return;
        }
        case Opcode::SetMember: {
            const Value* obj = QV_READ(ins.a);
            const Value* key = QV_READ(ins.b);
            const Value* val = QV_READ(ins.c);
            QV_TRY_VOID(exec::set_member(ctx, *obj, *key, *val, register_source_is_this(srcs[ins.a])));
            return;
        }
        case Opcode::MakeFunction: {
            QV_CHECK_WRITE(ins.a);
            Value f = QV_TRY(exec::make_function(ctx, ins.b));
            QV_WRITE(ins.a, std::move(f));
            return;
        }
        case Opcode::MakeClass: {
            QV_CHECK_WRITE(ins.a);
            Value c = QV_TRY(exec::make_class(ctx, ins));
            QV_WRITE(ins.a, std::move(c));
            return;
        }
        case Opcode::RenderTemplate: {
            const Value* src = QV_READ(ins.b);
            QV_CHECK_WRITE(ins.a);
            Value source = *src;
            Value s = QV_TRY(exec::render_template(ctx, source));
            QV_WRITE(ins.a, std::move(s));
            return;
        }
        case Opcode::IterStart: {
            const Value* src = QV_READ(ins.b);
            QV_CHECK_WRITE(ins.a);
            auto it = iterator_for_value(*src);
            if (!it) {
                out.error = vm.runtime_error(std::move(it).error(), pc);
                return;
            }
            QV_WRITE(ins.a, std::move(it).value());
            return;
        }
        case Opcode::ForCountStart: {
            const Value* count = QV_READ(ins.c);
            const Value* step_v = ins.has(kOperandPresent0) ? QV_READ(ins.a) : nullptr;
            QV_CHECK_WRITE(ins.b);
            Value it = QV_TRY(exec::for_count_start(ctx, *count, step_v));
            QV_WRITE(ins.b, std::move(it));
            return;
        }
        case Opcode::ForRangeStart: {
            const Value* end = ins.has(kOperandPresent0) ? QV_READ(ins.a) : nullptr;
            const Value* start = QV_READ(ins.c);
            const Value* step_v = QV_READ(ins.d);
            QV_CHECK_WRITE(ins.b);
            Value it = QV_TRY(exec::for_range_start(ctx, *start, end, *step_v));
            QV_WRITE(ins.b, std::move(it));
            return;
        }
        case Opcode::IterNext: {
            const Value* it = QV_READ(ins.c);
            if (!it->is_iterator()) {
                out.error = vm.runtime_error("for loop internal iterator status is invalid", pc);
                return;
            }
            IteratorState& state = it->as_iterator().state;
            // Counted loops without variables are the tightest: no pair.
            if (auto* count = std::get_if<IterCount>(&state); count && !ins.has(kOperandPresent0 | kOperandPresent1)) {
                if (count->i >= count->n) {
                    out.kind = FlowKind::JumpTo;
                    out.target = ins.d;
                    return;
                }
                ++count->i;
                if (count->i < count->n && __builtin_add_overflow(count->c, count->s, &count->c)) {
                    out.error = vm.runtime_error("for count step overflow", pc);
                    return;
                }
                return;
            }
            auto next = iterator_next(state);
            if (!next) {
                out.error = vm.runtime_error(std::move(next).error(), pc);
                return;
            }
            if (!next.value()) {
                out.kind = FlowKind::JumpTo;
                out.target = ins.d;
                return;
            }
            auto& pair = *next.value();
            if (ins.has(kOperandPresent0))
                QV_TRY_VOID(vm.store_variable(chunk, ctx.cells, ins.a, std::move(pair.first), pc));
            if (ins.has(kOperandPresent1))
                QV_TRY_VOID(vm.store_variable(chunk, ctx.cells, ins.b, std::move(pair.second), pc));
            return;
        }
        case Opcode::IterNextDestructure: {
            const Value* it = QV_READ(ins.a);
            if (!it->is_iterator()) {
                out.error = vm.runtime_error("for loop internal iterator status is invalid", pc);
                return;
            }
            auto next = iterator_next(it->as_iterator().state);
            if (!next) {
                out.error = vm.runtime_error(std::move(next).error(), pc);
                return;
            }
            if (!next.value()) {
                out.kind = FlowKind::JumpTo;
                out.target = ins.b;
                return;
            }
            Value v = std::move(next.value()->second);
            QV_TRY_VOID(vm.destructure(chunk, ctx.shared_chunk, ctx.cells, v, chunk.list(ins), {}, pc));
            return;
        }
        case Opcode::Use: {
            const Value* src = QV_READ(ins.a);
            Value source = *src;
            QV_TRY_VOID(exec::use_import(ctx, ins, source));
            return;
        }
        case Opcode::Call: {
            const Value* callee = QV_READ(ins.b);
            auto list = chunk.list(ins);
            std::vector<Value> args;
            args.reserve(list.size());
            for (std::uint32_t r : list) args.push_back(*QV_READ(r));
            QV_CHECK_WRITE(ins.a);
            Value result = QV_TRY(vm.call_value(chunk, *callee, std::move(args), pc));
            regs[ins.a] = std::move(result);
            RegisterSource& s = srcs[ins.a];
            source_here(vm, s);
            // After a script call the current span is the callee's last one,
            // in a chunk this run does not hold.
            if (s.span && vm.current_span_chunk() != &chunk) {
                if (vm.current_span_owner().get() == vm.current_span_chunk()) s.keep = vm.current_span_owner();
                else s.span = nullptr;
            }
            return;
        }
        case Opcode::Jump:
            out.kind = FlowKind::JumpTo;
            out.target = ins.a;
            return;
        case Opcode::JumpIfFalse: {
            const Value* c = QV_READ(ins.a);
            bool t = c->is_bool() ? c->as_bool() : value_truthy(*c);
            if (!t) {
                out.kind = FlowKind::JumpTo;
                out.target = ins.b;
            }
            return;
        }
        case Opcode::JumpIfTrue: {
            const Value* c = QV_READ(ins.a);
            bool t = c->is_bool() ? c->as_bool() : value_truthy(*c);
            if (t) {
                out.kind = FlowKind::JumpTo;
                out.target = ins.b;
            }
            return;
        }
        case Opcode::JumpIfNullish: {
            const Value* c = QV_READ(ins.a);
            if (c->is_null_or_empty()) {
                out.kind = FlowKind::JumpTo;
                out.target = ins.b;
            }
            return;
        }
        case Opcode::TryBegin:
            ctx.handlers.push_back(TryHandler{ins.a, ins.b});
            return;
        case Opcode::TryEnd:
            if (!ctx.handlers.empty()) ctx.handlers.pop_back();
            return;
        case Opcode::Print: {
            const Value* v = QV_READ(ins.a);
            if (v->is_empty()) vm.output += "empty";
            else if (v->is_string()) vm.output += v->text();
            else vm.output += value_display_text(*v);
            if (ins.x == 1) vm.output += '\n';
            return;
        }
        case Opcode::Discard:
            (void)QV_READ(ins.a);
            return;
        case Opcode::ReturnValue: {
            const Value* v = QV_READ(ins.a);
            out.kind = FlowKind::Returned;
            out.value = *v;
            return;
        }
        case Opcode::Throw: {
            const Value* v = QV_READ(ins.a);
            out.kind = FlowKind::Thrown;
            out.value = *v;
            return;
        }
        case Opcode::End:
            out.kind = FlowKind::Ended;
            return;
    }
    out.error = vm.runtime_error("unknown instruction", pc);

#undef QV_READ
#undef QV_CHECK_WRITE
#undef QV_WRITE
#undef QV_TRY
#undef QV_TRY_VOID
}

// Runs one step, turning escaping C++ exceptions into errors of the step.
[[gnu::always_inline]] inline void guarded_step(ExecContext& ctx, StepOut& out) {
    try {
        step(ctx, out);
    } catch (const ValueDepthError& e) {
        out.error = internal_exception_error(ctx.vm, ctx.pc, e.what());
    } catch (const std::bad_alloc&) {
        out.error = internal_exception_error(ctx.vm, ctx.pc, "out of memory");
    } catch (const std::length_error&) {
        out.error = internal_exception_error(ctx.vm, ctx.pc, "out of memory");
    } catch (const std::exception& e) {
        out.error = internal_exception_error(ctx.vm, ctx.pc, e.what());
    }
}

}  // namespace

RunResult Vm::execute_instruction(ExecContext& ctx) {
    if (ctx.pc >= ctx.chunk.code.size()) return Flow::ended();
    StepOut out;
    guarded_step(ctx, out);
    if (out.error) return fail(std::move(*out.error));
    return Flow{out.kind, std::move(out.value), out.target};
}

RunResult Vm::run_chunk(const Chunk& chunk, CellVector* cells, const std::string* function_name,
                        Ref<Chunk> shared_chunk) {
    if (run_depth >= kMaxRunDepth)
        return fail(runtime_error("call depth exceeds " + std::to_string(kMaxRunDepth) + " nested calls",
                                  current_pc_ ? *current_pc_ : 0));

    // 1. Source frame.
    SourceFrame frame;
    bool make_frame = false;
    if (!chunk.source_file.empty()) {
        make_frame = true;
        frame.file = chunk.source_file;
        if (!chunk.source_dir.empty()) {
            frame.dir = chunk.source_dir;
        } else {
            std::size_t slash = chunk.source_file.rfind('/');
            if (slash == std::string::npos) frame.dir = root_path;
            else frame.dir = slash == 0 ? std::string("/") : chunk.source_file.substr(0, slash);
        }
    } else if (!chunk.source_dir.empty()) {
        make_frame = true;
        frame.file = current_script_file();
        frame.dir = chunk.source_dir;
    }

    ++run_depth;
    RunScope scope{*this, chunk, registers_->acquire(std::size_t{chunk.register_count} + 1), current_function_,
                   current_pc_};
    // Only the innermost frame is ever read, so a frame equal to it need not
    // be pushed again (the common case of a call within one file).
    if (make_frame &&
        (source_frames.empty() || source_frames.back().file != frame.file || source_frames.back().dir != frame.dir)) {
        source_frames.push_back(std::move(frame));
        scope.pushed_frame = true;
    }
    current_function_ = function_name;

    std::vector<TryHandler> handlers;
    std::uint64_t pc = 0;
    current_pc_ = &pc;
    ExecContext ctx{chunk,     pc,    *this, scope.window.values, scope.window.sources,
                    chunk.register_count + 1, cells, shared_chunk, handlers};
    const std::size_t count = chunk.code.size();
    const std::optional<Span>* spans = chunk.spans.data();
    const std::size_t span_count = chunk.spans.size();
    StepOut out;

    for (;;) {
        if (pc >= count) return Flow::ended();
        current_span_ = pc < span_count && spans[pc] ? &*spans[pc] : nullptr;
        current_span_chunk_ = &chunk;
        if (instruction_budget_ && ++instructions_run_ > instruction_budget_) [[unlikely]]
            return fail(runtime_error("instruction budget exhausted", pc));

        out.kind = FlowKind::Next;
        guarded_step(ctx, out);

        if (out.error) [[unlikely]] {
            if (!out.error->thrown_value || handlers.empty()) {
                RuntimeError e = std::move(*out.error);
                out.error.reset();
                return fail(std::move(e));
            }
            out.value = std::move(*out.error->thrown_value);
            out.error.reset();
            out.kind = FlowKind::Thrown;
        }
        if (out.kind == FlowKind::Thrown) [[unlikely]] {
            if (handlers.empty()) return Flow::thrown(std::move(out.value));
            TryHandler h = handlers.back();
            handlers.pop_back();
            auto stored = store_variable(chunk, cells, h.catch_slot, std::move(out.value), pc);
            if (!stored) return fail(std::move(stored).error());
            out.kind = FlowKind::JumpTo;
            out.target = h.catch_target;
        }
        if (exit_value) [[unlikely]]
            return Flow::exited(*exit_value);
        switch (out.kind) {
            case FlowKind::Next: ++pc; break;
            case FlowKind::JumpTo: pc = out.target; break;
            case FlowKind::Ended: return Flow::ended();
            case FlowKind::Returned: return Flow::returned(std::move(out.value));
            default: return Flow::ended();
        }
    }
}

}  // namespace qv
