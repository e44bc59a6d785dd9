// The reference interpreter: the compiled instructions of a chunk run one
// by one, each doing what the language says of it and nothing more. Every
// register keeps its whole source record, every script call nests a run
// through `Vm::run_chunk`, and every name is found by its slot as the
// variable rules have it. QV_PLAIN_CODE=1 selects it; the differential tests
// run programs on it and on the runnable code and compare what they show.
#include <atomic>
#include <cstdlib>

#include "lang/token.h"
#include "platform/termination_signals.h"
#include "vm/exec.h"
#include "vm/fast_binary.h"
#include "vm/iterators.h"
#include "vm/exec/reference.h"
#include "vm/vm.h"

namespace qv {
namespace {

// A LoadName candidate from the globals: a LocalFunction with a defining
// chunk becomes a Function on that chunk.
std::optional<Value> global_candidate(Vm& vm, const std::string& name) {
    // The lookup result is compared with `vm.globals.end()`, so no value tells the caller to go on
    // to the built-ins, while a global that holds Empty still counts as found.
    auto it = vm.find_global(name);
    if (it == vm.globals.end()) return std::nullopt;
    const Value& g = it->second;
    // A LocalFunction gives only an index, which means something only next to the chunk that holds
    // the function. The Function made here pairs the two, so it can be called from another chunk.
    // With no defining chunk on record the value goes out as it stands.
    if (g.is(ValueKind::LocalFunction)) {
        if (auto d = vm.defining_chunks.find(name); d != vm.defining_chunks.end())
            return Value::function(Ref<HeapObject>(d->second.get()), g.function_index());
    }
    return g;
}

}  // namespace

// A statement expression: on a bad register its `return` leaves the function or lambda it is
// written in, otherwise it yields a pointer into the live registers. What it points at changes as
// soon as that register is written, so steps finish with their operands before they write.
#define QV_REF_READ(r)                                      \
    ({                                                      \
        auto qv_read_ = read(r);                            \
        if (!qv_read_) return fail(std::move(qv_read_).error()); \
        qv_read_.value();                                   \
    })

// A step only reports its flow or error; it does not move the pc. `reference_goes_on` does that,
// and also brings thrown values to the handlers pushed here.
RunResult ReferenceRun::step(const Instruction& ins) {
    switch (ins.op) {
        case Opcode::LoadConst: return load_const(ins);
        case Opcode::Move: return move(ins);
        case Opcode::LoadName: return load_name(ins);
        case Opcode::StoreName:
        case Opcode::DefineConst: return store(ins);
        case Opcode::Destructure: return destructure(ins);
        case Opcode::Binary: return binary(ins);
        case Opcode::IncDec:
        case Opcode::Not:
        case Opcode::BitNot: return unary(ins);
        case Opcode::MakeArray: return make_array(ins);
        case Opcode::GetMember: return get_member(ins);
        case Opcode::SetMember: return set_member(ins);
        case Opcode::MakeObject:
        case Opcode::MakeFunction:
        case Opcode::MakeClass:
        case Opcode::RenderTemplate: return make_value(ins);
        case Opcode::IterStart:
        case Opcode::ForCountStart:
        case Opcode::ForRangeStart: return loop_start(ins);
        case Opcode::IterNext:
        case Opcode::IterNextDestructure: return iter_next(ins);
        case Opcode::Use: return use(ins);
        case Opcode::Call: return call(ins);
        case Opcode::Jump:
        case Opcode::JumpIfFalse:
        case Opcode::JumpIfTrue:
        case Opcode::JumpIfNullish: return jump(ins);
        case Opcode::TryBegin: handlers.push_back(TryHandler{ins.a, ins.b}); return Flow::next();
        case Opcode::TryEnd:
            // A TryEnd with no handler left does nothing. Handlers leave in reverse order of their
            // TryBegin, here or when a throw takes one.
            if (!handlers.empty()) handlers.pop_back();
            return Flow::next();
        case Opcode::Print: return print(ins);
        // The value goes nowhere, but the read still reports a register out of range.
        case Opcode::Discard:
            (void)QV_REF_READ(ins.a);
            return Flow::next();
        case Opcode::ReturnValue:
        case Opcode::Throw:
        case Opcode::End: return leave(ins);
    }
    // Reached only when `op` matches no case above.
    return fail(vm_.runtime_error("unknown instruction", pc_));
}

// The pool index is checked before the target register, so when both are bad the constant's error
// is the one reported.
RunResult ReferenceRun::load_const(const Instruction& ins) {
    if (ins.b >= chunk_.constants.size()) return fail(vm_.runtime_error("constant pool subscript out of bounds", pc_));
    return write(ins.a, [&]() -> Result<Value, RuntimeError> { return chunk_.constants[ins.b]; });
}

RunResult ReferenceRun::move(const Instruction& ins) {
    const Value* v = QV_REF_READ(ins.b);
    if (auto ok = check_write(ins.a); !ok) return fail(std::move(ok).error());
    // The copy of an absent source, or any source when the Move itself has
    // no span, is absent.
    RegisterSource s = vm_.current_span() ? register_source_of(ctx_, ins.b) : RegisterSource{};
    // Written directly and not through `put`, which would record this Move as the value's source
    // and lose the record copied from the register it came from.
    ctx_.registers[ins.a] = *v;
    set_source(ins.a, std::move(s));
    return Flow::next();
}

RunResult ReferenceRun::load_name(const Instruction& ins) {
    auto name = vm_.chunk_symbol_at(chunk_, ins.b, pc_);
    if (!name) return fail(std::move(name).error());
    if (auto ok = check_write(ins.a); !ok) return fail(std::move(ok).error());
    // A reference, not a copy: the register's source record keeps this address after the step has
    // ended.
    const std::string& n = *name.value();
    // The three candidates, in this order: the cells, the globals, the built-ins.
    std::optional<Value> found;
    // A cell ends the search even when it holds Empty. A local slot without a cell also counts as
    // found, as Empty: with a global `x` of 5 and a local `x` not yet set, the load gives Empty
    // and not 5.
    if (CellObject* cell = cell_at_slot(ctx_.cells, ins.b)) found = cell->value;
    else if (ctx_.cells && chunk_.is_local(ins.b)) found = Value::empty();
    // Each later candidate is asked only when the ones before gave nothing, so a global hides a
    // built-in of the same name.
    if (!found) found = global_candidate(vm_, n);
    if (!found) found = builtin_function_value(n);
    if (!found) found = builtin_global_object(n);
    // A name found nowhere is no error at this point. The register gets Empty, just as for a
    // variable that holds Empty, and only the source record tells the two apart.
    ctx_.registers[ins.a] = found ? std::move(*found) : Value::empty();
    RegisterSource s = here();
    if (s.present()) {
        s.variable = &n;
        // `found` was moved from above, but an optional stays engaged after its value is moved
        // out, so this test still tells whether the name was found.
        s.undefined = !found;
    }
    set_source(ins.a, std::move(s));
    return Flow::next();
}

// The operands are the other way round from LoadName: `a` is the name's slot and `b` the register.
// No register is written, so no source record changes.
RunResult ReferenceRun::store(const Instruction& ins) {
    const Value* v = QV_REF_READ(ins.b);
    if (ins.op == Opcode::DefineConst)
        return done(vm_.define_constant(chunk_, ctx_.shared_chunk, ctx_.cells, ins.a, *v, pc_));
    return done(vm_.store_name(chunk_, ctx_.shared_chunk, ctx_.cells, ins.a, *v, pc_));
}

RunResult ReferenceRun::destructure(const Instruction& ins) {
    const Value source = *QV_REF_READ(ins.a);
    // The list holds two runs of `n` entries, one after the other. With a count of 2 and the list
    // 3, 4, 7, 8, the call gets {3, 4} and {7, 8}. A list shorter than 2n would break the second
    // subspan.
    auto list = chunk_.list(ins);
    const std::size_t n = ins.list_count();
    return done(
        vm_.destructure(chunk_, ctx_.shared_chunk, ctx_.cells, source, list.subspan(0, n), list.subspan(n, n), pc_));
}

RunResult ReferenceRun::binary(const Instruction& ins) {
    const Value* l = QV_REF_READ(ins.b);
    const Value* r = QV_REF_READ(ins.c);
    // The result is complete before `write` stores it, so the target may also be an operand: in
    // `r1 = r1 + r2`, `l` still points at the old r1 while the sum is worked out.
    return write(ins.a, [&]() -> Result<Value, RuntimeError> {
        Value res;
        // `res` counts only when `fast_binary` answers true. Otherwise the general operator runs
        // and gets the operands' source records too, which are copied only on this path.
        if (fast_binary(ins.x, *l, *r, res)) return res;
        return exec::binary(vm_, ins.x, *l, *r, register_source_of(ctx_, ins.b), register_source_of(ctx_, ins.c), pc_);
    });
}

RunResult ReferenceRun::unary(const Instruction& ins) {
    const Value* v = QV_REF_READ(ins.b);
    if (ins.op == Opcode::BitNot) {
        // The conversion fails before the write is checked.
        auto i = value_to_int(*v);
        if (!i) return fail(vm_.runtime_error(std::move(i).error(), pc_));
        return write(ins.a, [&]() -> Result<Value, RuntimeError> { return Value::integer(~i.value()); });
    }
    // Here the target is checked before any work, unlike BitNot above: with a bad target and a bad
    // operand, these two report the register.
    return write(ins.a, [&]() -> Result<Value, RuntimeError> {
        if (ins.op == Opcode::Not) return Value::boolean(!value_truthy(*v));
        return exec::inc_dec(vm_, *v, ins.delta(), pc_);
    });
}

RunResult ReferenceRun::make_array(const Instruction& ins) {
    Value array = Value::new_array();
    ValueItems& items = array.as_array().items;
    // Elements are copied in list order, and a bad register drops the half-built array with the
    // target untouched. The target may be among the elements, since it is written only afterwards.
    for (std::uint32_t r : chunk_.list(ins)) items.push_back(*QV_REF_READ(r));
    return write(ins.a, [&]() -> Result<Value, RuntimeError> { return std::move(array); });
}

RunResult ReferenceRun::get_member(const Instruction& ins) {
    const Value* obj = QV_REF_READ(ins.b);
    const Value* key = QV_REF_READ(ins.c);
    return write(ins.a, [&]() -> Result<Value, RuntimeError> {
        // The last argument comes from the register's source record, not from the value in it. A
        // run that keeps no records passes false.
        auto r = vm_.get_member(*obj, *key, register_is_this(ctx_, ins.b));
        if (!r) return fail(vm_.runtime_error(std::move(r).error(), pc_));
        return std::move(r).value();
    });
}

RunResult ReferenceRun::set_member(const Instruction& ins) {
    const Value* obj = QV_REF_READ(ins.a);
    const Value* key = QV_REF_READ(ins.b);
    const Value* value = QV_REF_READ(ins.c);
    return done(exec::set_member(ctx_, *obj, *key, *value, register_is_this(ctx_, ins.a)));
}

RunResult ReferenceRun::make_value(const Instruction& ins) {
    // The order of checks differs by case: MakeFunction and MakeClass check their target first, so
    // a bad one makes nothing, while the default case, RenderTemplate, reads its source before
    // that check.
    switch (ins.op) {
        case Opcode::MakeObject: {
            // Its entries are read (and their errors met) before its register is checked.
            Result<Value, RuntimeError> object = exec::make_object(ctx_, ins);
            if (!object) return fail(std::move(object).error());
            return write(ins.a, [&]() -> Result<Value, RuntimeError> { return std::move(object).value(); });
        }
        case Opcode::MakeFunction: return write(ins.a, [&] { return exec::make_function(ctx_, ins.b); });
        case Opcode::MakeClass: return write(ins.a, [&] { return exec::make_class(ctx_, ins); });
        default: {
            const Value source = *QV_REF_READ(ins.b);
            return write(ins.a, [&] { return exec::render_template(ctx_, source); });
        }
    }
}

RunResult ReferenceRun::loop_start(const Instruction& ins) {
    switch (ins.op) {
        case Opcode::IterStart: {
            const Value* src = QV_REF_READ(ins.b);
            return write(ins.a, [&]() -> Result<Value, RuntimeError> {
                auto it = iterator_for_value(*src);
                if (!it) return fail(vm_.runtime_error(std::move(it).error(), pc_));
                return std::move(it).value();
            });
        }
        case Opcode::ForCountStart: {
            const Value* count = QV_REF_READ(ins.c);
            // Without the flag, `a` names no register and must not be read; null tells
            // `for_count_start` that no step was given. The loop's iterator goes to `b`, not to
            // `a` as in IterStart.
            const Value* step = ins.has(kOperandPresent0) ? QV_REF_READ(ins.a) : nullptr;
            return write(ins.b, [&] { return exec::for_count_start(ctx_, *count, step); });
        }
        default: {
            // ForRangeStart: here the optional operand is the end, while start and step are both
            // read without a flag.
            const Value* end = ins.has(kOperandPresent0) ? QV_REF_READ(ins.a) : nullptr;
            const Value* start = QV_REF_READ(ins.c);
            const Value* step = QV_REF_READ(ins.d);
            return write(ins.b, [&] { return exec::for_range_start(ctx_, *start, end, *step); });
        }
    }
}

RunResult ReferenceRun::iter_next(const Instruction& ins) {
    const bool destructuring = ins.op == Opcode::IterNextDestructure;
    // The two forms lay out their operands differently. Destructuring has the iterator in `a`, the
    // exit target in `b` and its slots in the list; the plain form has the key slot in `a`, the
    // value slot in `b`, the iterator in `c` and the exit target in `d`.
    const Value* it = QV_REF_READ(destructuring ? ins.a : ins.c);
    if (!it->is_iterator()) return fail(vm_.runtime_error("for loop internal iterator status is invalid", pc_));
    // The state moves on in place, before anything is stored. If a store below fails, this element
    // is already used up.
    auto next = iterator_next(it->as_iterator().state);
    if (!next) return fail(vm_.runtime_error(std::move(next).error(), pc_));
    // At the end nothing is stored, so the loop variables keep the values of the last turn.
    if (!next.value()) return Flow::jump_to(destructuring ? ins.b : ins.d);
    auto& [key, value] = *next.value();
    if (destructuring)
        return done(vm_.destructure(chunk_, ctx_.shared_chunk, ctx_.cells, value, chunk_.list(ins), {}, pc_));
    // Key and value are each stored only when their flag is set. The key goes first, and if that
    // fails the value is not stored.
    if (ins.has(kOperandPresent0)) {
        if (auto ok = vm_.store_variable(chunk_, ctx_.cells, ins.a, std::move(key), pc_); !ok) return done(ok);
    }
    if (ins.has(kOperandPresent1)) return done(vm_.store_variable(chunk_, ctx_.cells, ins.b, std::move(value), pc_));
    return Flow::next();
}

RunResult ReferenceRun::use(const Instruction& ins) {
    const Value source = *QV_REF_READ(ins.a);
    return done(exec::use_import(ctx_, ins, source));
}

RunResult ReferenceRun::call(const Instruction& ins) {
    // The callee and the arguments are copied out of the registers, callee first and then the
    // arguments in list order.
    const Value callee = *QV_REF_READ(ins.b);
    std::vector<Value> args;
    for (std::uint32_t r : chunk_.list(ins)) args.push_back(*QV_REF_READ(r));
    // `write` checks the result register before it makes the call, so a bad one is reported
    // without the callee having run.
    return write(ins.a, [&] { return vm_.call_value(chunk_, callee, std::move(args), pc_); });
}

RunResult ReferenceRun::jump(const Instruction& ins) {
    // The unconditional jump has its target in `a`; the others have their condition there and the
    // target in `b`.
    if (ins.op == Opcode::Jump) return Flow::jump_to(ins.a);
    const Value* c = QV_REF_READ(ins.a);
    // The last case is JumpIfNullish, which asks for null or Empty and not for truth: a false
    // value does not jump.
    const bool taken = ins.op == Opcode::JumpIfFalse  ? !value_truthy(*c)
                       : ins.op == Opcode::JumpIfTrue ? value_truthy(*c)
                                                      : c->is_null_or_empty();
    return taken ? Flow::jump_to(ins.b) : Flow::next();
}

RunResult ReferenceRun::print(const Instruction& ins) {
    const Value* v = QV_REF_READ(ins.a);
    // Named so that it lives to the end of the step and covers both the text and the line break.
    const TerminationOutputUse change(vm_.output, TerminationOutputUse::kChange);
    vm_.output += value_display_text(*v);
    if (ins.x == 1) vm_.output += '\n';
    return Flow::next();
}

RunResult ReferenceRun::leave(const Instruction& ins) {
    if (ins.op == Opcode::End) return Flow::ended();
    const Value* v = QV_REF_READ(ins.a);
    return ins.op == Opcode::ReturnValue ? Flow::returned(*v) : Flow::thrown(*v);
}

#undef QV_REF_READ

RunResult Vm::run_reference(ExecContext& ctx) {
    const Chunk& chunk = ctx.chunk;
    // Every register keeps its whole source record.
    std::vector<RegisterSource> sources(ctx.register_slots);
    // `ctx` points into this function's own vector from here on, so its source records must not be
    // read once the run has returned.
    ctx.sources = sources.data();
    ReferenceRun run(ctx);
    // One result at a time: every call nests a run on the native stack.
    RunResult step = Flow::next();
    for (;;) {
        if (ctx.pc >= chunk.code.size()) return Flow::ended();
        // Must come before the step: the source records written by the step take the current span,
        // and Move drops its record when there is none.
        set_current_instruction(chunk, ctx.pc);
        reference_step(run, chunk.code[ctx.pc], step);
        if (!reference_goes_on(run, step)) return step;
    }
}

// An exception skips the assignment, so the catch block sets `step` itself.
// `current_exception_error` rethrows the exception in flight to tell its type, so it may be called
// only from inside a catch block.
void Vm::reference_step(ReferenceRun& run, const Instruction& ins, RunResult& step) {
    try {
        step = run.step(ins);
    } catch (const std::exception&) {
        // A too deep value, a too long text, exhausted memory: an error of
        // the instruction, which no handler catches.
        step = fail(current_exception_error(run.pc()));
    }
}

// Settles what the last step came to. True means the pc has been moved and the run goes on; false
// means `step` now holds the outcome of the whole run.
bool Vm::reference_goes_on(ReferenceRun& run, RunResult& step) {
    ExecContext& ctx = run.context();
    std::vector<TryHandler>& handlers = run.handlers;
    const Chunk& chunk = ctx.chunk;
    std::uint64_t& pc = ctx.pc;
    if (!step) {
        // Only an error carrying a thrown value can be caught.
        RuntimeError& e = step.error();
        if (!e.thrown_value || handlers.empty()) return false;
        // The assignment replaces the error that `e` refers to, so `e` must not be used after it.
        // From here a throw out of a call is treated like a Throw instruction.
        step = Flow::thrown(std::move(*e.thrown_value));
    }
    Flow& flow = step.value();
    if (flow.kind == FlowKind::Thrown) {
        if (handlers.empty()) return false;
        // Copied and popped before the catch code runs, so a throw inside that code goes to the
        // next handler out. With handlers A and B, B innermost, the first throw takes B and a
        // throw in its catch takes A.
        const TryHandler h = handlers.back();
        handlers.pop_back();
        // When the catch variable cannot be stored, the run ends with that error; the outer
        // handlers are not asked.
        if (VoidResult stored = store_variable(chunk, ctx.cells, h.catch_slot, std::move(flow.value), pc); !stored) {
            step = fail(std::move(stored).error());
            return false;
        }
        // A throw from a called script left the callee's span current.
        set_current_instruction(chunk, pc);
        flow = Flow::jump_to(h.catch_target);
    }
    // A pending exit replaces the step's own flow, even a return. The value is copied and stays
    // set, so the runs around this one meet it here too.
    if (exit_value) {
        step = Flow::exited(*exit_value);
        return false;
    }
    switch (flow.kind) {
        case FlowKind::Next: ++pc; return true;
        case FlowKind::JumpTo:
            // Only jumps taken are counted here, as straight code comes to an end by itself;
            // `run_chunk` counts the start of a run as well. A budget of 0 means no limit. With a
            // budget of 3 and a count from 0, the start and two jumps pass, and the third jump
            // makes it 4 and fails.
            if (step_budget_ && ++steps_run_ > step_budget_) {
                step = fail(runtime_error("step budget exhausted", pc));
                return false;
            }
            // A target beyond the code ends the run at the next turn.
            pc = flow.target;
            return true;
        // Returned, exited and ended flows stay in `step` as the run's result.
        default: return false;
    }
}

namespace {

std::atomic<bool>& plain_code_switch() {
    // The environment is read once, on the first use of the switch, and the language makes that
    // initialisation safe between threads. Only the exact text "1" turns it on; "true" or "01"
    // leaves it off.
    static std::atomic<bool> plain = [] {
        const char* v = std::getenv("QV_PLAIN_CODE");
        return v && std::string_view(v) == "1";
    }();
    return plain;
}

}  // namespace

// Relaxed order is enough, as the flag guards no other data.
bool plain_code_requested() { return plain_code_switch().load(std::memory_order_relaxed); }

// The first use reads the environment before this store, so the environment cannot undo a value
// set here.
void set_plain_code(bool plain) { plain_code_switch().store(plain, std::memory_order_relaxed); }

RegisterSource register_source_of(const ExecContext& ctx, std::uint32_t r) {
    // A run without records and a register out of range both give an absent record, so callers
    // need not check first.
    if (!ctx.sources || r >= ctx.register_slots) return {};
    return ctx.sources[r];
}

bool register_is_this(const ExecContext& ctx, std::uint32_t r) {
    return ctx.sources && r < ctx.register_slots && register_source_is_this(ctx.sources[r]);
}

}  // namespace qv
