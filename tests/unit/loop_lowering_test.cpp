// Which loops the runnable code steps with their state in registers.
#include "vm/loop_lowering.h"

#include <gtest/gtest.h>

#include <string>

#include "compile_support.h"

namespace qv {
namespace {

// The loop kinds of a code, as "count range each" letters in code order.
std::string loop_kinds(const Chunk& chunk) {
    std::string kinds;
    const FusedCode fused = fuse_chunk_code(chunk);
    for (const Instruction& i : fused.code) {
        switch (static_cast<RunnableKind>(i.op)) {
            case RunnableKind::LoopCountStep: kinds += 'c'; break;
            case RunnableKind::LoopRangeStep: kinds += 'r'; break;
            case RunnableKind::LoopEachStep: kinds += 'e'; break;
            default: break;
        }
    }
    return kinds;
}

TEST(LoopLowering, LoopsWithPrivateOperandsStepInRegisters) {
    struct Case {
        const char* source;
        const char* in_function;  // the loops of `f`
    };
    const Case cases[] = {
        {"fn f(n) { for 3 { } for i in n step 2 { } }", "cc"},
        {"fn f(a, b) { for i in a..b { } for k, v in b..a step 3 { } }", "rr"},
        {"fn f(x) { for v in x { } for k, v in [1, 2] { } for c in \"ab\" { } }", "eee"},
        // Nested loops, and loops left by break and continue.
        {"fn f(n) { for i in n { for j in i..n { if j > 2 { break } continue } } }", "er"},
        // A range without an end reports its own overflow: the general iterator.
        {"fn f() { for i in 5.. { break } }", ""},
        // Destructuring loops keep the general step.
        {"fn f(x) { for (a, b) in x { } }", ""},
    };
    const bool was_plain = plain_code_requested();
    set_plain_code(false);
    for (const Case& c : cases) {
        Ref<Chunk> program = compile_test_source(c.source);
        ASSERT_FALSE(program->functions.empty()) << c.source;
        EXPECT_EQ(loop_kinds(*program->functions[0].chunk), c.in_function) << c.source;
    }
    set_plain_code(was_plain);
}

TEST(LoopLowering, TopLevelLoopsAndPlainCode) {
    const char* source = "let a = [1, 2]\nfor x in a { }\nfor i in 0..9 { }\nfor 2 { }";
    Ref<Chunk> program = compile_test_source(source);
    const bool was_plain = plain_code_requested();
    set_plain_code(false);
    EXPECT_EQ(loop_kinds(*program), "erc");
    // Under the plain switch the runnable code is the compiled one.
    set_plain_code(true);
    EXPECT_EQ(loop_kinds(*program), "");
    set_plain_code(was_plain);
}

}  // namespace
}  // namespace qv
