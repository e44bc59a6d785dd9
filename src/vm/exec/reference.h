// The reference interpreter's run of one chunk (reference.cpp): exactly what
// the language says of each compiled instruction. The runnable code runs the
// instructions no hot path needs through its steps too (Op::Step).
#pragma once

#include <cstdint>
#include <vector>

#include "lang/chunk.h"
#include "vm/exec.h"
#include "vm/vm.h"

namespace qv {

// Whether QV_PLAIN_CODE=1 was set when the process started: every run then
// takes the reference interpreter, so that the tests can run every program
// both ways and compare.
bool plain_code_requested();
// Overrides the switch for the runs begun from now on, in this process: the
// differential tests run each program both ways.
void set_plain_code(bool plain);

// One run's registers, their sources and the steps of its instructions.
// Each step is a function of its own, out of line: a call nests a run on
// the native stack, and only the frames of the steps in progress stay on it.
class ReferenceRun final {
public:
    explicit ReferenceRun(ExecContext& ctx) : ctx_(ctx), vm_(ctx.vm), chunk_(ctx.chunk), pc_(ctx.pc) {}

    // One instruction: its flow, or its error.
    RunResult step(const Instruction& ins);
    std::uint64_t pc() const noexcept { return pc_; }
    ExecContext& context() noexcept { return ctx_; }
    // The run's try handlers, innermost last.
    std::vector<TryHandler> handlers;

private:
    using Step = RunResult;

    // The operand reads and the write of one instruction; their errors
    // carry the message and pc only.
    Result<const Value*, RuntimeError> read(std::uint32_t r) const {
        if (r >= ctx_.register_slots) return fail(exec::register_read_error(r, pc_));
        return &ctx_.registers[r];
    }
    VoidResult check_write(std::uint32_t r) const {
        if (r >= ctx_.register_slots) return fail(exec::register_write_error(r, pc_));
        return {};
    }
    // The runnable code's own steps (Op::Step) keep no records: their
    // sources are worked out at need.
    void set_source(std::uint32_t r, RegisterSource s) {
        if (ctx_.sources) ctx_.sources[r] = std::move(s);
    }
    // What a plain write records: the current span, which after a call may
    // be the callee's last one, in a chunk this run does not hold.
    RegisterSource here() const {
        RegisterSource s;
        if (!ctx_.sources) return s;
        s.span = vm_.current_span();
        if (s.span && vm_.current_span_chunk() != &chunk_) {
            if (vm_.current_span_owner().get() == vm_.current_span_chunk()) s.span_owner = vm_.current_span_owner();
            else s.span = nullptr;
        }
        return s;
    }
    // The plain write of `v` into register `r`, already checked.
    Step put(std::uint32_t r, Value v) {
        ctx_.registers[r] = std::move(v);
        set_source(r, here());
        return Flow::next();
    }
    // The write of what `make` answers, after checking `r`.
    template <class Make>
    Step write(std::uint32_t r, Make&& make) {
        if (auto ok = check_write(r); !ok) return fail(std::move(ok).error());
        Result<Value, RuntimeError> v = make();
        if (!v) return fail(std::move(v).error());
        return put(r, std::move(v).value());
    }
    static Step done(VoidResult r) {
        if (!r) return fail(std::move(r).error());
        return Flow::next();
    }

    [[gnu::noinline]] Step load_const(const Instruction& ins);
    [[gnu::noinline]] Step move(const Instruction& ins);
    [[gnu::noinline]] Step load_name(const Instruction& ins);
    [[gnu::noinline]] Step store(const Instruction& ins);
    [[gnu::noinline]] Step destructure(const Instruction& ins);
    [[gnu::noinline]] Step binary(const Instruction& ins);
    [[gnu::noinline]] Step unary(const Instruction& ins);
    [[gnu::noinline]] Step make_array(const Instruction& ins);
    [[gnu::noinline]] Step get_member(const Instruction& ins);
    [[gnu::noinline]] Step set_member(const Instruction& ins);
    [[gnu::noinline]] Step make_value(const Instruction& ins);
    [[gnu::noinline]] Step loop_start(const Instruction& ins);
    [[gnu::noinline]] Step iter_next(const Instruction& ins);
    [[gnu::noinline]] Step use(const Instruction& ins);
    [[gnu::noinline]] Step call(const Instruction& ins);
    [[gnu::noinline]] Step jump(const Instruction& ins);
    [[gnu::noinline]] Step print(const Instruction& ins);
    [[gnu::noinline]] Step leave(const Instruction& ins);

    ExecContext& ctx_;
    Vm& vm_;
    const Chunk& chunk_;
    std::uint64_t& pc_;
};

}  // namespace qv
