// Which steps the lowering gives arithmetic on registers, variables and
// constants, and conditions of `&&` and `||`.
#include "vm/fusion.h"

#include <gtest/gtest.h>

#include <string>

#include "compile_support.h"

namespace qv {
namespace {

// The kinds of the Stored, Plain, Jump and Test heads of `f`'s runnable
// code, in code order, and what their `a` operands are (r, n or k).
std::string operand_steps(const Chunk& chunk) {
    std::string steps;
    const FusedCode fused = fuse_chunk_code(chunk);
    for (const Instruction& i : fused.code) {
        const auto op = static_cast<std::uint8_t>(i.op);
        if (op < kOpcodeCount || op >= kRunnableOpcodeCount) continue;
        const std::string_view name = runnable_kind_info(op).name;
        if (!name.starts_with("Stored") && !name.starts_with("Plain") && !name.starts_with("Jump") &&
            name != "Test")
            continue;
        const LocalOperand lhs = local_operand_kind('a', i.flags);
        if (!steps.empty()) steps += ' ';
        steps += std::string(name) + ':' +
                 (lhs == LocalOperand::Register ? 'r' : lhs == LocalOperand::Variable ? 'n' : 'k');
    }
    return steps;
}

TEST(FusionOperands, ChainsAndConditionsTakeOneStepEach) {
    struct Case {
        const char* source;
        const char* steps;  // of `f`
    };
    const Case cases[] = {
        // Each Binary of a chain reads the one before in its register; the
        // last stores into the variable.
        {"fn f(a, b, c) { let x = 2.0 * a * b + c\n return x }", "PlainMultiply:k PlainMultiply:r StoredPlus:r"},
        {"fn f(a, b) { let q = a / b - 1\n return q }", "PlainDivide:n StoredMinus:r"},
        {"fn f(a, b) { let m = (a % 7) % b\n return m }", "PlainModulo:n StoredModulo:r"},
        // A Binary of two registers, stored or tested.
        {"fn f(a, b) { let y = (a + 1) * (b + 2)\n return y }", "PlainPlus:n PlainPlus:n StoredMultiply:r"},
        // `&&` and `||`: a jump on the variable and a comparison, each
        // sent on past the test of the whole condition.
        {"fn f(a, n) { while a && n < 5 { n = n + 1 }\n return n }", "Test:n JumpLess:n StoredPlus:n"},
        {"fn f(a, n) { if n > 2 || a { n = 0 }\n return n }", "JumpGreater:n Test:n"},
        {"fn f(a) { if a { return 1 }\n return 2 }", "Test:n"},
    };
    const bool was_plain = plain_code_requested();
    set_plain_code(false);
    for (const Case& c : cases) {
        Ref<Chunk> program = compile_test_source(c.source);
        ASSERT_FALSE(program->functions.empty()) << c.source;
        EXPECT_EQ(operand_steps(*program->functions[0].chunk), c.steps) << c.source;
    }
    set_plain_code(true);
    for (const Case& c : cases) {
        Ref<Chunk> program = compile_test_source(c.source);
        EXPECT_EQ(operand_steps(*program->functions[0].chunk), "") << c.source;
    }
    set_plain_code(was_plain);
}

}  // namespace
}  // namespace qv
