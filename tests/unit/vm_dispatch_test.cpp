/*
 * Runs hand-built instruction lists and compiled scripts through a Vm and checks how the runs end.
 * A chunk is either filled instruction by instruction or made from source text by `compile`, then
 * handed to the Vm. Two layers of outcome must be kept apart: running out of instructions, an
 * uncaught throw and an exit are successful results told apart by their flow kind, while a runtime
 * error is a failed result. Other tests step single instructions without the loop, recurse on a
 * small thread stack, and map template offsets to source positions.
 */
#include "vm/vm.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include "lang/compiler.h"
#include "lang/lexer.h"
#include "lang/parser.h"
#include "vm/exec/reference.h"

namespace qv {
namespace {

// For sources that are meant to compile. The EXPECT checks record a failure but do not return, so
// `value()` is still reached after one.
Ref<Chunk> compile(std::string_view source) {
    Parser parser = Parser::new_str("t.qv", source, tokenize(source));
    auto program = parser.parse_program();
    EXPECT_TRUE(program.ok()) << source;
    auto chunk = compile_program(Compiler::for_path_str("t.qv", "."), program.value());
    EXPECT_TRUE(chunk.ok()) << source;
    return chunk.value();
}

TEST(VmDispatch, ChunksEndWhenTheirInstructionsRunOut) {
    Vm vm;
    Ref<Chunk> empty = chunk_new();
    auto r = vm.run_chunk(*empty);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->kind, FlowKind::Ended);

    // The last instruction falls through; a jump far past the end ends too.
    Ref<Chunk> falls = chunk_new();
    falls->constants.push_back(Value::integer(1));
    falls->register_count = 1;
    emit_instruction(*falls, ins::load_const(0, 0));
    // Jump targets are absolute indexes. This chunk has two instructions, so 1000 lies past the
    // end and the run finishes as if it had fallen through.
    emit_instruction(*falls, ins::jump(1000));
    r = vm.run_chunk(*falls);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->kind, FlowKind::Ended);
    EXPECT_TRUE(vm.source_frames.empty());
}

TEST(VmDispatch, RegisterErrorsCarryOnlyTheirMessageAndIndex) {
    // The bad instruction sits at index 1, behind a valid load, so the reported index cannot pass
    // by being a default of 0.
    struct Case {
        Instruction instruction;
        const char* message;
    };
    const Case cases[] = {
        {ins::move(0, 5), "read register r5 out of bounds"},
        {ins::load_const(9, 0), "writes to register r9 out of bounds"},
        {ins::print(7, true), "read register r7 out of bounds"},
    };
    for (const auto& c : cases) {
        Vm vm;
        Ref<Chunk> chunk = chunk_new();
        chunk->constants.push_back(Value::integer(1));
        chunk->register_count = 1;  // registers r0 and r1
        emit_instruction(*chunk, ins::load_const(0, 0));
        // The instruction has a span and the run below gets a function name, so their absence from
        // the error shows that `run_chunk` does not fill them in.
        emit_instruction_at(*chunk, c.instruction, Span{"t.qv", 4, 2});
        std::string name = "f";
        auto r = vm.run_chunk(*chunk, nullptr, &name);
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_FALSE(r.error().span.has_value());
        EXPECT_FALSE(r.error().function_name.has_value());
        EXPECT_FALSE(r.error().thrown_value.has_value());
        EXPECT_EQ(r.error().instruction_index, 1u);
        EXPECT_EQ(vm.current_function_name(), nullptr);  // restored
    }
}

TEST(VmDispatch, OutcomesOfARun) {
    struct Case {
        const char* source;
        FlowKind kind;
        const char* value;  // display text of the flow's value; none for Ended
    };
    // In the third case [1] is caught, `e[0] + 1` makes 2, and the handler's own throw leaves the
    // run. In the last case the inner handler's throw is caught by the outer try, so the run ends
    // normally.
    const Case cases[] = {
        {"let a = 1", FlowKind::Ended, nullptr},
        {"throw {x: 1}", FlowKind::Thrown, "{\"x\":1}"},
        // A handler catches the thrown value itself; the run goes on.
        {"try { throw [1] } catch e { throw e[0] + 1 }", FlowKind::Thrown, "2"},
        {"try { try { throw 1 } catch e { throw e + 1 } } catch f { g = f }", FlowKind::Ended, nullptr},
    };
    for (const auto& c : cases) {
        Vm vm;
        Ref<Chunk> chunk = compile(c.source);
        auto r = vm.run_chunk(*chunk);
        // Holds for the thrown cases as well: an uncaught throw is a flow kind here, not an error.
        ASSERT_TRUE(r.ok()) << c.source << ": " << r.error().message;
        EXPECT_EQ(r->kind, c.kind) << c.source;
        if (c.value) {
            EXPECT_EQ(value_to_string(r->value), c.value) << c.source;
        }
    }
    // The Vms of the loop are gone by now, so the nested case runs again on one whose globals can
    // be read. The inner handler turns 1 into 2, and the outer one stores that in `g`.
    Vm vm;
    ASSERT_TRUE(vm.run_chunk(*compile("try { try { throw 1 } catch e { throw e + 1 } } catch f { g = f }")).ok());
    EXPECT_EQ(value_to_string(vm.globals.at("g")), "2");
}

TEST(VmDispatch, ErrorsWithoutThrownValueAreNotCaught) {
    Vm vm;
    // Subtracting from a map is an error raised by the Vm without a thrown value, so it passes the
    // surrounding try. The missing global `caught` shows that the handler never ran.
    auto r = vm.run_chunk(*compile("try {\n  x = {} - 1\n} catch e {\n  caught = 1\n}"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "value `{}` cannot be used as an integer for this operation");
    ASSERT_TRUE(r.error().span.has_value());
    EXPECT_EQ(r.error().span->line, 2u);
    EXPECT_FALSE(vm.globals.contains("caught"));
}

TEST(VmDispatch, ASetExitValueEndsTheRunAfterTheCurrentInstruction) {
    Vm vm;
    // Set before the run starts, yet one instruction still executes: the exit value takes effect
    // after an instruction, not ahead of it. The value also stays in the Vm once the run has
    // returned.
    vm.set_exit_value(Value::integer(3));
    auto r = vm.run_chunk(*compile("print 1\nprint 2"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->kind, FlowKind::Exited);
    EXPECT_EQ(r->value.as_int(), 3);
    // Only the first instruction (loading the constant) ran.
    EXPECT_EQ(vm.output, "");
    EXPECT_TRUE(vm.exit_value.has_value());
}

TEST(VmDispatch, TheReferenceStepsRunOneInstructionAtATime) {
    Vm vm;
    Ref<Chunk> chunk = chunk_new();
    chunk->constants.push_back(Value::string("boom"));
    chunk->register_count = 1;
    emit_instruction(*chunk, ins::load_const(0, 0));
    emit_instruction(*chunk, ins::jump(3));
    emit_instruction(*chunk, ins::end());
    emit_instruction(*chunk, ins::throw_(0));

    // Two slots for a `register_count` of 1, since r0 and r1 both exist. The context takes a raw
    // pointer into this vector, so it must not be resized while the steps run.
    std::vector<Value> regs(2, Value::empty());
    Ref<Chunk> shared;
    Ref<ActivationObject> activation;
    ExecContext ctx{*chunk, 0, vm, regs.data(), 2, nullptr, shared, activation};
    ReferenceRun run(ctx);

    auto step = run.step(chunk->code[0]);
    ASSERT_TRUE(step.ok());
    EXPECT_EQ(step->kind, FlowKind::Next);
    EXPECT_EQ(value_to_string(regs[0]), "boom");
    EXPECT_EQ(ctx.pc, 0u);  // the caller advances

    // Moved by hand, as a step leaves `pc` alone and reports a jump through its flow. Target 3
    // passes over the end instruction at index 2 and lands on the throw.
    ctx.pc = 1;
    step = run.step(chunk->code[1]);
    EXPECT_EQ(step->kind, FlowKind::JumpTo);
    EXPECT_EQ(step->target, 3u);

    // A single step reports the throw; catching is the loop's business.
    ctx.pc = 3;
    step = run.step(chunk->code[3]);
    EXPECT_EQ(step->kind, FlowKind::Thrown);
    EXPECT_EQ(value_to_string(step->value), "boom");
}

TEST(VmDispatch, DeepRecursionOnASmallStackIsAnErrorNotACrash) {
    // A thread with far less stack than the script runner's. A script
    // calling itself runs in its caller's loop and meets the depth bound; a
    // recursion through a built-in nests on the native stack and meets the
    // stack's limit first.
    struct Job {
        const char* source;
        std::string message;
    };
    Job jobs[] = {{"fn down(n) { return down(n + 1) }\ndown(0)", ""},
                  {"fn down(n) { return call(down, n + 1) }\ndown(0)", ""}};
    for (Job& job : jobs) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, std::size_t{16} << 20);
        pthread_t thread;
        // A thread entry must be a plain function pointer, so the lambda captures nothing and gets
        // its job through `arg`. Compiling and running both happen inside it, on the small stack.
        auto entry = [](void* arg) -> void* {
            Job& job = *static_cast<Job*>(arg);
            Vm vm;
            auto r = vm.run_main(*compile(job.source));
            job.message = r.ok() ? "no error" : r.error().message;
            return nullptr;
        };
        ASSERT_EQ(pthread_create(&thread, &attr, entry, &job), 0);
        // Must come before the next iteration and before the messages are read: the thread writes
        // into `job` until it ends.
        pthread_join(thread, nullptr);
        pthread_attr_destroy(&attr);
    }
    EXPECT_EQ(jobs[0].message, "call depth exceeds 10000 nested calls");
    EXPECT_EQ(jobs[1].message, "call depth exceeds the native stack of this thread");
}

TEST(VmDispatch, TemplatePositionsCountCharacters) {
    Vm vm;
    // With no current instruction there is no source position to build on, so the result is 1:1 in
    // a placeholder file, whatever the offset.
    EXPECT_EQ(vm.template_position("abc", 2), (Span{"<template>", 1, 1}));
    Span at{"p.qv", 3, 9};
    Ref<Chunk> chunk = chunk_new();
    emit_instruction_at(*chunk, ins::end(), at);
    // From here on, positions are counted from this instruction's span. The offset is in bytes,
    // but the column counts characters: 4 bytes are two é, giving column 9 + 2 + 1 = 12.
    vm.set_current_instruction(*chunk, 0);
    // Two characters of two bytes each, then a line break.
    EXPECT_EQ(vm.template_position("éé${", 4), (Span{"p.qv", 3, 12}));
    EXPECT_EQ(vm.template_position("a\nbc${", 4), (Span{"p.qv", 4, 3}));
}

}  // namespace
}  // namespace qv
