// Renaming the runnable code's registers by liveness: registers whose values
// are needed at the same time never share a number, the compiled code keeps
// its own, and the window and clear lists shrink.
#include "vm/register_renaming.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "compile_support.h"
#include "vm/instruction_operands.h"

namespace qv {
namespace {

// The first function of `source` (the top level when it has none).
const Chunk& first_function(const Ref<Chunk>& program) {
    return program->functions.empty() ? *program : *program->functions[0].chunk;
}

// No two registers live at once, nor a written one and one live after the
// write, share a number.
void expect_no_shared_live_registers(const Chunk& chunk, const FusedCode& before, const RegisterRenaming& plan,
                                     const std::string& what) {
    const RegisterLiveness live = register_liveness(chunk, before);
    ASSERT_TRUE(live.known) << what;
    const auto slots = static_cast<std::uint32_t>(live.slots);
    for (std::size_t pc = 0; pc < chunk.code.size(); ++pc) {
        for (std::uint32_t a = 0; a < slots; ++a) {
            for (std::uint32_t b = a + 1; b < slots; ++b) {
                if (plan.number[a] != plan.number[b]) continue;
                EXPECT_FALSE(live.live_before(pc, a) && live.live_before(pc, b))
                    << what << ": r" << a << " and r" << b << " live before @" << pc;
                EXPECT_FALSE(live.live_after(pc, a) && live.live_after(pc, b))
                    << what << ": r" << a << " and r" << b << " live after @" << pc;
            }
            // Nor an instruction's destination and one of its operands.
            for (std::uint32_t d : live.writes[pc]) {
                if (d == a || plan.number[d] != plan.number[a]) continue;
                EXPECT_FALSE(live.live_after(pc, a)) << what << ": @" << pc << " writes r" << d << " over r" << a;
                EXPECT_FALSE(live.reads[pc * live.words + a / 64] >> (a % 64) & 1)
                    << what << ": @" << pc << " writes r" << d << " over its operand r" << a;
            }
        }
    }
}

// Every register operand of the renamed compiled copy and of the runnable
// code's groups lies in the smaller window.
void expect_in_window(const Chunk& chunk, const FusedCode& fused, const std::string& what) {
    ASSERT_EQ(fused.original.size(), chunk.code.size()) << what;
    for (std::size_t pc = 0; pc < chunk.code.size(); ++pc) {
        const Instruction& i = fused.original[pc];
        EXPECT_EQ(i.op, chunk.code[pc].op) << what;
        for_each_operand(i, [&](std::string_view, std::string_view code, std::uint32_t word) {
            if (code.front() == 'r') {
                EXPECT_LT(word, fused.register_slots) << what << " @" << pc;
            }
        });
        if (i.op == Opcode::Call || i.op == Opcode::MakeArray) {
            for (std::uint32_t r : runnable_list(&fused, chunk, i)) EXPECT_LT(r, fused.register_slots) << what;
        }
    }
    for (const FusedGroup& g : fused.groups) {
        EXPECT_LT(g.dst, fused.register_slots) << what;
        for (std::size_t k = 0; k < g.loads; ++k) EXPECT_LT(g.load[k].reg, fused.register_slots) << what;
    }
    for (const MethodSite& site : fused.method_sites) EXPECT_LT(site.object, fused.register_slots) << what;
    for (std::uint32_t r : fused.written) EXPECT_LT(r, fused.register_slots) << what;
}

TEST(RegisterRenaming, TemporariesShareRegistersOnlyWhenNeverLiveTogether) {
    struct Case {
        const char* source;
        std::uint32_t most_registers;  // the renamed count at most
    };
    const Case cases[] = {
        // Straight code: each statement's temporaries die at its end.
        {"fn f(a, b) { let x = a + b\n let y = a * b\n let z = x - y\n return [x, y, z] }", 4},
        {"fn fib(n) { if n < 2 { return n }\n return fib(n - 1) + fib(n - 2) }", 5},
        // Loops: a value made before the loop and read after it stays.
        {"fn f(n) { let t = [n]\n for i in 0..n { t.push(i * 2 + 1) }\n return t.len() + n }", 9},
        {"fn f(n) { let s = 0\n while s < n { s = s + 1\n if s > 5 { break } }\n return s }", 4},
        // Method calls: the object's register lives until the Call.
        {"fn f(o, a) { return o.add(a + 1, o.add(a * 2, a - 3)) }", 9},
        // Closures and classes see cells, not registers.
        {"fn f(n) { let g = fn(x) { return x + n }\n return g(1) + g(2) }", 6},
        // A handler may be reached from anywhere in the try.
        {"fn f(a) { let t = [a]\n try { t.push(a + 1)\n g(a * 2) } catch e { return t.len() + 1 }\n return t }", 8},
        {"fn f(o) { o.x = o.y + 1\n o.z = [o.x, o.y]\n return o }", 6},
    };
    const bool was_plain = plain_code_requested();
    set_plain_code(false);
    for (const Case& c : cases) {
        Ref<Chunk> program = compile_test_source(c.source);
        const Chunk& body = first_function(program);
        const std::vector<Instruction> compiled = body.code;
        // The plan is made on the lowering with the compiled numbers.
        set_plain_code(true);
        const FusedCode plain = fuse_chunk_code(body);
        set_plain_code(false);
        EXPECT_FALSE(plain.registers_renamed) << c.source;
        EXPECT_EQ(plain.register_slots, body.register_count + 1) << c.source;
        const FusedCode renamed = fuse_chunk_code(body);
        ASSERT_TRUE(renamed.registers_renamed) << c.source;
        EXPECT_LT(renamed.register_slots, body.register_count + 1) << c.source;
        EXPECT_LE(renamed.register_slots - 1, c.most_registers) << c.source;
        expect_in_window(body, renamed, c.source);
        // The compiled code keeps its numbers.
        ASSERT_EQ(body.code.size(), compiled.size());
        for (std::size_t pc = 0; pc < compiled.size(); ++pc)
            EXPECT_EQ(std::memcmp(&body.code[pc], &compiled[pc], sizeof(Instruction)), 0) << c.source;
        EXPECT_LE(renamed.written.size(), renamed.register_slots) << c.source;
    }
    set_plain_code(was_plain);
}

// The plan's own invariant, on the lowering it is made from (the renamed
// code's sites and loops with the compiled numbers).
TEST(RegisterRenaming, NoTwoLiveRegistersShareANumber) {
    const char* sources[] = {
        "fn f(a, b) { let x = a + b\n let y = x * b\n if x > y { return x - y }\n return [x, y, a + b * 2] }",
        "fn f(n) { let a = []\n for i in 0..n { for j in i..n { a.push(i * j) } }\n return a }",
        "fn f(xs) { let s = 0\n for x in xs { s = s + x * x }\n for k, v in {a: 1} { s = s + v }\n return s }",
        "fn f(o, a) { return o.m(a + 1).n(o.p(a * 2), [a, a - 1]) }",
        "fn f(a) { try { g(a + 1) } catch e { return [a, e] }\n try { throw a * 2 } catch e { return e + a } }",
        "fn f(a, b) { return a && b ? a + b : (a ?? b) - 1 }",
        "fn f(n) { for 3 { n = n + 1 }\n for i in n step 2 { n = n - i }\n return n }",
    };
    const bool was_plain = plain_code_requested();
    set_plain_code(false);
    for (const char* source : sources) {
        Ref<Chunk> program = compile_test_source(source);
        const Chunk& body = first_function(program);
        const FusedCode before = fuse_chunk_code_keeping_registers(body);
        const RegisterRenaming plan = plan_register_renaming(body, before);
        ASSERT_FALSE(plan.number.empty()) << source;
        EXPECT_LT(plan.count, body.register_count) << source;
        expect_no_shared_live_registers(body, before, plan, source);
    }
    set_plain_code(was_plain);
}

// What the runnable steps read beyond their compiled instructions keeps
// its register live: a method call's object until its Call, a lowered
// loop's bounds through the loop.
TEST(RegisterRenaming, RunnableStepsKeepTheirExtraOperandsLive) {
    const bool was_plain = plain_code_requested();
    set_plain_code(false);
    {
        Ref<Chunk> program = compile_test_source("fn f(o, a) { return o.add(a * 2 + 1, a - 3) }");
        const Chunk& body = first_function(program);
        const FusedCode before = fuse_chunk_code_keeping_registers(body);
        ASSERT_EQ(before.method_sites.size(), 1u);
        const MethodSite& site = before.method_sites[0];
        const RegisterLiveness live = register_liveness(body, before);
        ASSERT_TRUE(live.known);
        for (std::size_t pc = site.lookup_pc; pc < site.call_pc; ++pc)
            EXPECT_TRUE(live.live_after(pc, site.object)) << "@" << pc;
    }
    {
        Ref<Chunk> program = compile_test_source("fn f(a, b) { let s = 0\n for i in a..b { s = s + i * 2 }\n return s }");
        const Chunk& body = first_function(program);
        const FusedCode before = fuse_chunk_code_keeping_registers(body);
        const RegisterLiveness live = register_liveness(body, before);
        ASSERT_TRUE(live.known);
        std::size_t steps = 0;
        for (std::size_t pc = 1; pc < body.code.size(); ++pc) {
            if (before.code[pc].op != static_cast<Opcode>(RunnableKind::LoopRangeStep)) continue;
            ++steps;
            const Instruction& start = body.code[pc - 1];
            // Through the whole loop, up to its exit.
            for (std::size_t k = pc; k + 1 < body.code[pc].d; ++k)
                for (std::uint32_t r : {start.a, start.c, start.d}) EXPECT_TRUE(live.live_after(k, r)) << "@" << k;
        }
        EXPECT_EQ(steps, 1u);
    }
    set_plain_code(was_plain);
}

// Code the pass cannot follow keeps its numbers: operands outside the
// window.
TEST(RegisterRenaming, CodeWithOperandsOutsideItsWindowKeepsItsNumbers) {
    Ref<Chunk> program = compile_test_source("fn f(a, b) { let x = a + b\n return x * 2 }");
    Chunk& body = const_cast<Chunk&>(first_function(program));
    body.code.insert(body.code.begin(), ins::move(0, body.register_count + 7));
    for (Instruction& i : body.code)
        if (std::uint32_t* t = i.target_slot()) ++*t;
    const bool was_plain = plain_code_requested();
    set_plain_code(false);
    const FusedCode fused = fuse_chunk_code(body);
    set_plain_code(was_plain);
    EXPECT_FALSE(fused.registers_renamed);
    ASSERT_EQ(fused.original.size(), body.code.size());
    for (std::size_t pc = 0; pc < body.code.size(); ++pc)
        EXPECT_EQ(std::memcmp(&fused.original[pc], &body.code[pc], sizeof(Instruction)), 0);
    EXPECT_EQ(fused.operand_lists, body.operand_lists);
    EXPECT_EQ(fused.register_slots, body.register_count + 1);
}

}  // namespace
}  // namespace qv
