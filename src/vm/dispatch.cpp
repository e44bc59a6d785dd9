// The dispatch loop: one run of a chunk, one instruction per step.
#include <new>
#include <stdexcept>

#include "lang/token.h"
#include "vm/exec.h"
#include "vm/iterators.h"
#include "vm/register_stack.h"
#include "vm/stack_guard.h"
#include "vm/vm.h"

namespace qv {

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

constexpr std::uint32_t kGlobalCacheSize = 8;
// Only `slot` is set up front (every run has a cache, most calls use one
// or two entries); the other fields are written when an entry is filled.
struct GlobalCacheEntry {
    std::uint32_t slot;
    bool storable;  // not a constant: a plain store may write it
    Value* value;
    // The name's defining chunk (null when none) as of `version` of the
    // defining-chunk table: how a LocalFunction global reads.
    const Chunk* defining;
    std::uint64_t version;
};

[[gnu::always_inline]] inline void source_here(const Vm& vm, RegisterSource& s) {
    s.span = vm.current_span();
    s.variable = nullptr;
    s.undefined = false;
    if (s.keep) [[unlikely]] s.keep = {};
}

}  // namespace

// The loop over the chunk's instructions from ctx.pc. With kSingle it
// executes one instruction and answers its own flow (Next, JumpTo, Ended,
// Returned, Thrown) without consulting handlers.
template <bool kSingle>
RunResult Vm::run_loop(ExecContext& ctx) {
    Vm& vm = *this;
    const Chunk& chunk = ctx.chunk;
    std::uint64_t& pc = ctx.pc;
    Value* const regs = ctx.registers;
    RegisterSource* const srcs = ctx.sources;
    const std::uint32_t nregs = ctx.register_slots;
    CellVector* const cells = ctx.cells;
    const Instruction* const code = chunk.code.data();
    const std::size_t count = chunk.code.size();
    const std::optional<Span>* const spans = chunk.spans.data();
    const bool spans_complete = chunk.spans.size() >= count;
    Value value;
    std::uint64_t target = 0;
    std::optional<RuntimeError> err;

    // Globals this run reads and writes, by name slot. Entries point into
    // the globals table, whose entries are never removed (vm.h).
    GlobalCacheEntry gcache[kGlobalCacheSize];
    for (GlobalCacheEntry& e : gcache) e.slot = UINT32_MAX;
    auto fill_global = [&](GlobalCacheEntry& e, std::uint32_t slot, const std::string& name, auto it) {
        e.slot = slot;
        e.value = &it->second;
        e.storable = !(!constant_names.empty() && constant_names.contains(name)) && !is_reserved_constant_name(name);
        e.version = defining_chunks_version;
        e.defining = nullptr;
        if (!defining_chunks.empty())
            if (auto d = defining_chunks.find(name); d != defining_chunks.end()) e.defining = d->second.get();
    };
    auto cache_global = [&](GlobalCacheEntry& e, std::uint32_t slot, const std::string& name) {
        auto it = globals.find(name);
        if (it != globals.end()) fill_global(e, slot, name, it);
    };

#define QV_READ(r)                                                       \
    ({                                                                   \
        std::uint32_t qv_r_ = (r);                                       \
        if (qv_r_ >= nregs) [[unlikely]] {                               \
            err = exec::register_read_error(qv_r_, pc);                  \
            goto on_error;                                               \
        }                                                                \
        &regs[qv_r_];                                                    \
    })
#define QV_CHECK_WRITE(r)                                                \
    do {                                                                 \
        if ((r) >= nregs) [[unlikely]] {                                 \
            err = exec::register_write_error((r), pc);                   \
            goto on_error;                                               \
        }                                                                \
    } while (0)
#define QV_WRITE(r, v)                                                   \
    do {                                                                 \
        std::uint32_t qv_w_ = (r);                                       \
        QV_CHECK_WRITE(qv_w_);                                           \
        put(regs[qv_w_], (v));                                           \
        source_here(vm, srcs[qv_w_]);                                    \
    } while (0)
#define QV_TRY(expr)                                                     \
    ({                                                                   \
        auto qv_res_ = (expr);                                           \
        if (!qv_res_) [[unlikely]] {                                     \
            err = std::move(qv_res_).error();                            \
            goto on_error;                                               \
        }                                                                \
        std::move(qv_res_).value();                                      \
    })
#define QV_TRY_VOID(expr)                                                \
    do {                                                                 \
        auto qv_res_ = (expr);                                           \
        if (!qv_res_) [[unlikely]] {                                     \
            err = std::move(qv_res_).error();                            \
            goto on_error;                                               \
        }                                                                \
    } while (0)

    // Only a call runs code that moves the current span into another chunk;
    // the Call instruction moves it back.
    current_span_chunk_ = &chunk;
    // The instruction at pc. A pointer, not a reference, so that the jumps
    // from one instruction to the next skip no initialisation.
    const Instruction* ip = nullptr;
#define ins (*ip)
    // Each instruction ends with its own jump to the next one's body (the
    // same steps as the head of the loop below), which the processor
    // predicts far better than one shared dispatch.
#define QV_OPCODE_LABEL(name, operands) &&op_##name,
    static void* const dispatch_table[kOpcodeCount] = {QV_OPCODES(QV_OPCODE_LABEL)};
#undef QV_OPCODE_LABEL
#define QV_DISPATCH()                                                                                        \
    do {                                                                                                     \
        if (pc >= count) [[unlikely]]                                                                        \
            return Flow::ended();                                                                            \
        current_span_ = (spans_complete || pc < chunk.spans.size()) && spans[pc] ? &*spans[pc] : nullptr;   \
        if (instruction_budget_ && ++instructions_run_ > instruction_budget_) [[unlikely]]                   \
            return fail(runtime_error("instruction budget exhausted", pc));                                  \
        ip = &code[pc];                                                                                      \
        if (static_cast<std::uint8_t>(ip->op) >= kOpcodeCount) [[unlikely]]                                 \
            goto op_unknown;                                                                                 \
        goto* dispatch_table[static_cast<std::uint8_t>(ip->op)];                                             \
    } while (0)
    for (;;) {
        if (pc >= count) [[unlikely]]
            return Flow::ended();
        current_span_ = (spans_complete || pc < chunk.spans.size()) && spans[pc] ? &*spans[pc] : nullptr;
        if (instruction_budget_ && ++instructions_run_ > instruction_budget_) [[unlikely]]
            return fail(runtime_error("instruction budget exhausted", pc));
        {
        ip = &code[pc];
    switch (ins.op) {
        case Opcode::LoadConst: op_LoadConst: {
            if (ins.b >= chunk.constants.size()) [[unlikely]] {
                err = vm.runtime_error("constant pool subscript out of bounds", pc);
                goto on_error;
            }
            QV_WRITE(ins.a, chunk.constants[ins.b]);
            goto next_instr;
        }
        case Opcode::Move: op_Move: {
            const Value* v = QV_READ(ins.b);
            QV_CHECK_WRITE(ins.a);
            put(regs[ins.a], *v);
            if (vm.current_span()) srcs[ins.a] = srcs[ins.b];
            else srcs[ins.a] = RegisterSource{};
            goto next_instr;
        }
        case Opcode::LoadName: op_LoadName: {
            if (ins.b >= chunk.names.list.size()) [[unlikely]] {
                err = vm.chunk_symbol_at(chunk, ins.b, pc).error();
                goto on_error;
            }
            const std::string* name = &chunk.names.list[ins.b];
            QV_CHECK_WRITE(ins.a);
            bool found = true;
            if (CellObject* cell = cell_at_slot(cells, ins.b)) {
                put(regs[ins.a], cell->value);
            } else if (cells && chunk.is_local(ins.b)) {
                put(regs[ins.a], Value::empty());
            } else if (GlobalCacheEntry& e = gcache[ins.b % kGlobalCacheSize];
                       e.slot == ins.b && (!e.value->is(ValueKind::LocalFunction) ||
                                           e.version == defining_chunks_version)) {
                const Value& g = *e.value;
                if (g.is(ValueKind::LocalFunction) && e.defining)
                    put(regs[ins.a], Value::function(Ref<HeapObject>(const_cast<Chunk*>(e.defining)),
                                                     g.function_index()));
                else
                    put(regs[ins.a], g);
            } else if (auto it = globals.find(*name); it != globals.end()) {
                // One search both reads the global (as lookup_global would)
                // and fills the cache entry.
                fill_global(e, ins.b, *name, it);
                const Value& g = *e.value;
                if (g.is(ValueKind::LocalFunction) && e.defining)
                    put(regs[ins.a], Value::function(Ref<HeapObject>(const_cast<Chunk*>(e.defining)),
                                                     g.function_index()));
                else
                    put(regs[ins.a], g);
            } else if (auto f = builtin_function_value(*name)) {
                put(regs[ins.a], std::move(*f));
            } else if (auto o = builtin_global_object(*name)) {
                put(regs[ins.a], std::move(*o));
            } else {
                put(regs[ins.a], Value::empty());
                found = false;
            }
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
            if (s.keep) [[unlikely]] s.keep = {};
            goto next_instr;
        }
        case Opcode::StoreName: op_StoreName: {
            const Value* v = QV_READ(ins.b);
            // A function's own variable: its cell, made on first write.
            if (cells && chunk.is_local(ins.a) && ins.a < cells->size()) {
                Ref<CellObject>& cell = (*cells)[ins.a];
                if (cell) put(cell->value, *v);
                else cell = make_ref<CellObject>(*v);
                goto next_instr;
            }
            // A global already cached as assignable, with no function
            // definition to keep track of on either side.
            if (!cells || (!chunk.is_local(ins.a) && !cell_at_slot(cells, ins.a))) {
                GlobalCacheEntry& e = gcache[ins.a % kGlobalCacheSize];
                if (e.slot == ins.a && e.storable && !v->is(ValueKind::LocalFunction) &&
                    !e.value->is(ValueKind::LocalFunction)) {
                    put(*e.value, *v);
                    goto next_instr;
                }
                QV_TRY_VOID(vm.store_name(chunk, ctx.shared_chunk, cells, ins.a, *v, pc));
                cache_global(e, ins.a, chunk.names.list[ins.a]);
                goto next_instr;
            }
            QV_TRY_VOID(vm.store_name(chunk, ctx.shared_chunk, cells, ins.a, *v, pc));
            goto next_instr;
        }
        case Opcode::DefineConst: op_DefineConst: {
            const Value* v = QV_READ(ins.b);
            QV_TRY_VOID(vm.define_constant(chunk, ctx.shared_chunk, cells, ins.a, *v, pc));
            goto next_instr;
        }
        case Opcode::Destructure: op_Destructure: {
            const Value* v = QV_READ(ins.a);
            auto list = chunk.list(ins);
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
            if (l->is_int() && r->is_int()) {
                const std::int64_t a = l->as_int(), b = r->as_int();
                const auto ua = static_cast<std::uint64_t>(a), ub = static_cast<std::uint64_t>(b);
                switch (static_cast<TokenKind>(ins.x)) {
                    case TokenKind::Plus: put(regs[ins.a], Value::integer(static_cast<std::int64_t>(ua + ub))); break;
                    case TokenKind::Minus: put(regs[ins.a], Value::integer(static_cast<std::int64_t>(ua - ub))); break;
                    case TokenKind::Multiply: put(regs[ins.a], Value::integer(static_cast<std::int64_t>(ua * ub))); break;
                    case TokenKind::Less: put(regs[ins.a], Value::boolean(static_cast<double>(a) < static_cast<double>(b))); break;
                    case TokenKind::LessEqual:
                        put(regs[ins.a], Value::boolean(static_cast<double>(a) <= static_cast<double>(b)));
                        break;
                    case TokenKind::Greater:
                        put(regs[ins.a], Value::boolean(static_cast<double>(a) > static_cast<double>(b)));
                        break;
                    case TokenKind::GreaterEqual:
                        put(regs[ins.a], Value::boolean(static_cast<double>(a) >= static_cast<double>(b)));
                        break;
                    case TokenKind::Equal:
                        put(regs[ins.a], Value::boolean(static_cast<double>(a) == static_cast<double>(b)));
                        break;
                    case TokenKind::NotEqual:
                        put(regs[ins.a], Value::boolean(static_cast<double>(a) != static_cast<double>(b)));
                        break;
                    case TokenKind::StrictEqual: put(regs[ins.a], Value::boolean(a == b)); break;
                    case TokenKind::StrictNotEqual: put(regs[ins.a], Value::boolean(a != b)); break;
                    case TokenKind::Modulo:
                        if (b == 0) goto general;
                        put(regs[ins.a], Value::integer(b == -1 ? 0 : a % b));
                        break;
                    default: goto general;
                }
                source_here(vm, srcs[ins.a]);
                goto next_instr;
            }
            if (l->is_float() && r->is_float()) {
                const double a = l->as_float(), b = r->as_float();
                switch (static_cast<TokenKind>(ins.x)) {
                    case TokenKind::Plus: put(regs[ins.a], Value::number(a + b)); break;
                    case TokenKind::Minus: put(regs[ins.a], Value::number(a - b)); break;
                    case TokenKind::Multiply: put(regs[ins.a], Value::number(a * b)); break;
                    case TokenKind::Less: put(regs[ins.a], Value::boolean(a < b)); break;
                    case TokenKind::LessEqual: put(regs[ins.a], Value::boolean(a <= b)); break;
                    case TokenKind::Greater: put(regs[ins.a], Value::boolean(a > b)); break;
                    case TokenKind::GreaterEqual: put(regs[ins.a], Value::boolean(a >= b)); break;
                    default: goto general;
                }
                source_here(vm, srcs[ins.a]);
                goto next_instr;
            }
        general: {
            Value res = QV_TRY(exec::binary(vm, ins.x, *l, *r, srcs[ins.b], srcs[ins.c], pc));
            put(regs[ins.a], std::move(res));
            source_here(vm, srcs[ins.a]);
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
                    source_here(vm, srcs[ins.a]);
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
                err = vm.runtime_error(std::move(i).error(), pc);
                goto on_error;
            }
            QV_WRITE(ins.a, Value::integer(~i.value()));
            goto next_instr;
        }
        case Opcode::MakeArray: op_MakeArray: {
            auto list = chunk.list(ins);
            std::vector<Value> items;
            items.reserve(list.size());
            for (std::uint32_t r : list) items.push_back(*QV_READ(r));
            QV_WRITE(ins.a, value_array_from(std::move(items)));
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
            // Fast paths: element reads of arrays by an Int index.
            if (obj->is_array() && key->is_int()) {
                const auto& items = obj->as_array().items;
                const std::int64_t i = key->as_int();
                Value v = i >= 0 && static_cast<std::uint64_t>(i) < items.size() ? items[static_cast<std::size_t>(i)]
                                                                                 : Value::empty();
                put(regs[ins.a], std::move(v));
                source_here(vm, srcs[ins.a]);
                goto next_instr;
            }
            auto r = vm.get_member(*obj, *key, register_source_is_this(srcs[ins.b]));
            if (!r) {
                err = vm.runtime_error(std::move(r).error(), pc);
                goto on_error;
            }
            put(regs[ins.a], std::move(r).value());
            source_here(vm, srcs[ins.a]);
            goto next_instr;
        }
        case Opcode::SetMember: op_SetMember: {
            const Value* obj = QV_READ(ins.a);
            const Value* key = QV_READ(ins.b);
            const Value* val = QV_READ(ins.c);
            // A string key on a plain object, inline: set_member's object case.
            if (obj->is(ValueKind::Object) && key->is_string() && !value_reaches_container(*val, *obj)) {
                obj->as_object().map.set(key->text_ref(), Value(*val));
                goto next_instr;
            }
            // An existing field of an instance that this access may write.
            if (obj->is(ValueKind::Instance) && key->is_string() && !value_reaches_container(*val, *obj)) {
                Member* field = obj->as_instance().fields.find(key->text());
                if (field && (field->is_public || register_source_is_this(srcs[ins.a]))) {
                    field->value = *val;
                    goto next_instr;
                }
            }
            QV_TRY_VOID(exec::set_member(ctx, *obj, *key, *val, register_source_is_this(srcs[ins.a])));
            goto next_instr;
        }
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
                err = vm.runtime_error(std::move(it).error(), pc);
                goto on_error;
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
                err = vm.runtime_error("for loop internal iterator status is invalid", pc);
                goto on_error;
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
                    err = vm.runtime_error("for count step overflow", pc);
                    goto on_error;
                }
                goto next_instr;
            }
            auto next = iterator_next(state);
            if (!next) {
                err = vm.runtime_error(std::move(next).error(), pc);
                goto on_error;
            }
            if (!next.value()) {
                target = ins.d;
                goto do_jump;
            }
            auto& pair = *next.value();
            // A function's own loop variable is written here directly; the
            // general store builds a result record on every iteration.
            if (ins.has(kOperandPresent0) && cells && chunk.is_local(ins.a) && ins.a < cells->size() &&
                (*cells)[ins.a]) {
                (*cells)[ins.a]->value = std::move(pair.first);
            } else if (ins.has(kOperandPresent0))
                QV_TRY_VOID(vm.store_variable(chunk, cells, ins.a, std::move(pair.first), pc));
            if (ins.has(kOperandPresent1))
                QV_TRY_VOID(vm.store_variable(chunk, cells, ins.b, std::move(pair.second), pc));
            goto next_instr;
        }
        case Opcode::IterNextDestructure: op_IterNextDestructure: {
            const Value* it = QV_READ(ins.a);
            if (!it->is_iterator()) {
                err = vm.runtime_error("for loop internal iterator status is invalid", pc);
                goto on_error;
            }
            auto next = iterator_next(it->as_iterator().state);
            if (!next) {
                err = vm.runtime_error(std::move(next).error(), pc);
                goto on_error;
            }
            if (!next.value()) {
                target = ins.b;
                goto do_jump;
            }
            Value v = std::move(next.value()->second);
            QV_TRY_VOID(vm.destructure(chunk, ctx.shared_chunk, cells, v, chunk.list(ins), {}, pc));
            goto next_instr;
        }
        case Opcode::Use: op_Use: {
            const Value* src = QV_READ(ins.a);
            Value source = *src;
            QV_TRY_VOID(exec::use_import(ctx, ins, source));
            goto next_instr;
        }
        case Opcode::Call: op_Call: {
            const Value* callee = QV_READ(ins.b);
            auto list = chunk.list(ins);
            std::vector<Value> args = vm.take_arg_vector();
            args.reserve(list.size());
            for (std::uint32_t r : list) args.push_back(*QV_READ(r));
            QV_CHECK_WRITE(ins.a);
            Value result = QV_TRY(vm.call_value(chunk, *callee, std::move(args), pc));
            put(regs[ins.a], std::move(result));
            RegisterSource& s = srcs[ins.a];
            source_here(vm, s);
            // After a script call the current span is the callee's last one,
            // in a chunk this run does not hold.
            if (s.span && vm.current_span_chunk() != &chunk) {
                if (vm.current_span_owner().get() == vm.current_span_chunk()) s.keep = vm.current_span_owner();
                else s.span = nullptr;
            }
            // Nothing observes the callee's span after this instruction.
            current_span_ = (spans_complete || pc < chunk.spans.size()) && spans[pc] ? &*spans[pc] : nullptr;
            current_span_chunk_ = &chunk;
            goto next_instr;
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
            const Value* v = QV_READ(ins.a);
            value = *v;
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
    op_unknown:
        err = vm.runtime_error("unknown instruction", pc);
        goto on_error;
        }

    next_instr:
        if (exit_value) [[unlikely]]
            return Flow::exited(*exit_value);
        if constexpr (kSingle) return Flow::next();
        ++pc;
        QV_DISPATCH();

    do_jump:
        if (exit_value) [[unlikely]]
            return Flow::exited(*exit_value);
        if constexpr (kSingle) return Flow::jump_to(target);
        pc = target;
        QV_DISPATCH();

    do_return:
        if (exit_value) [[unlikely]]
            return Flow::exited(*exit_value);
        return Flow::returned(std::move(value));

    do_end:
        if (exit_value) [[unlikely]]
            return Flow::exited(*exit_value);
        return Flow::ended();

    on_error:
        // Only an error carrying a thrown value can be caught.
        if (kSingle || !err->thrown_value || ctx.handlers.empty()) {
            RuntimeError e = std::move(*err);
            return fail(std::move(e));
        }
        value = std::move(*err->thrown_value);
        err.reset();
    do_throw:
        if (kSingle || ctx.handlers.empty()) return Flow::thrown(std::move(value));
        {
            TryHandler h = ctx.handlers.back();
            ctx.handlers.pop_back();
            auto stored = store_variable(chunk, cells, h.catch_slot, std::move(value), pc);
            if (!stored) return fail(std::move(stored).error());
            target = h.catch_target;
        }
        goto do_jump;
    }

#undef ins
#undef QV_DISPATCH
#undef QV_READ
#undef QV_CHECK_WRITE
#undef QV_WRITE
#undef QV_TRY
#undef QV_TRY_VOID
}

RunResult Vm::execute_instruction(ExecContext& ctx) {
    try {
        return run_loop<true>(ctx);
    } catch (const ValueDepthError& e) {
        return fail(runtime_error(e.what(), ctx.pc));
    } catch (const std::bad_alloc&) {
        return fail(runtime_error("out of memory", ctx.pc));
    } catch (const std::length_error&) {
        return fail(runtime_error("out of memory", ctx.pc));
    } catch (const std::exception& e) {
        return fail(runtime_error(e.what(), ctx.pc));
    }
}

RunResult Vm::run_chunk(const Chunk& chunk, CellVector* cells, const std::string* function_name,
                        Ref<Chunk> shared_chunk) {
    if (run_depth >= kMaxRunDepth)
        return fail(runtime_error("call depth exceeds " + std::to_string(kMaxRunDepth) + " nested calls",
                                  current_pc_ ? *current_pc_ : 0));
    // Threads with a smaller stack than the script runner's meet this first.
    if (native_stack_nearly_exhausted(kNativeStackReserve))
        return fail(runtime_error("call depth exceeds the native stack of this thread", current_pc_ ? *current_pc_ : 0));

    // 1. Source frame. Only the innermost frame is ever read, so a frame
    // equal to it is not pushed again (the common case of a call within one
    // file), and its texts are only copied when it is pushed.
    std::string_view frame_file, frame_dir;
    std::string enclosing_file;
    bool make_frame = false;
    if (!chunk.source_file.empty()) {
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

    ++run_depth;
    RunScope scope{*this, chunk, registers_->acquire(std::size_t{chunk.register_count} + 1), current_function_,
                   current_pc_};
    if (make_frame && (source_frames.empty() || source_frames.back().file != frame_file ||
                       source_frames.back().dir != frame_dir)) {
        source_frames.push_back(SourceFrame{std::string(frame_file), std::string(frame_dir)});
        scope.pushed_frame = true;
    }
    current_function_ = function_name;

    std::vector<TryHandler> handlers;
    std::uint64_t pc = 0;
    current_pc_ = &pc;
    ExecContext ctx{chunk, pc, *this, scope.window.values, scope.window.sources, chunk.register_count + 1,
                    cells, shared_chunk, handlers};
    // A C++ exception escaping an instruction (a too deep value, exhausted
    // memory) is an error of that instruction, which ends the run.
    try {
        return run_loop<false>(ctx);
    } catch (const ValueDepthError& e) {
        return fail(runtime_error(e.what(), pc));
    } catch (const std::bad_alloc&) {
        return fail(runtime_error("out of memory", pc));
    } catch (const std::length_error&) {
        return fail(runtime_error("out of memory", pc));
    } catch (const std::exception& e) {
        return fail(runtime_error(e.what(), pc));
    }
}

template RunResult Vm::run_loop<true>(ExecContext&);
template RunResult Vm::run_loop<false>(ExecContext&);

}  // namespace qv
