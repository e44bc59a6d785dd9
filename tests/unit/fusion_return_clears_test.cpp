// What a run ending at each ReturnValue clears: no register a path to that
// return may write is left out, and a return reached early clears fewer.
#include "vm/fusion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "compile_support.h"

namespace qv {
namespace {

struct ReturnClears {
    FusedCode fused;
    std::vector<std::size_t> returns;  // the ReturnValue instructions' pcs
};

ReturnClears clears_of_first_function(std::string_view source) {
    Ref<Chunk> program = compile_test_source(source);
    EXPECT_FALSE(program->functions.empty()) << source;
    ReturnClears r;
    if (program->functions.empty()) return r;
    const Chunk& body = *program->functions[0].chunk;
    // In the compiled numbers, which renaming may merge.
    r.fused = fuse_chunk_code_keeping_registers(body);
    for (std::size_t pc = 0; pc < body.code.size(); ++pc)
        if (body.code[pc].op == Opcode::ReturnValue) r.returns.push_back(pc);
    return r;
}

// The registers a run ending at `pc` clears (with its variables in
// registers or not).
const std::vector<std::uint32_t>& cleared_at(const FusedCode& fused, std::size_t pc, bool locals) {
    const std::uint32_t k = fused.code[pc].d;
    if (k == 0) return locals ? fused.written_with_locals : fused.written;
    return fused.return_clears[2 * (k - 1) + (locals ? 1 : 0)];
}

bool contains_all(const std::vector<std::uint32_t>& whole, const std::vector<std::uint32_t>& part) {
    return std::all_of(part.begin(), part.end(),
                       [&](std::uint32_t r) { return std::find(whole.begin(), whole.end(), r) != whole.end(); });
}

TEST(FusionReturnClears, EarlyReturnsClearFewerAndLaterOnesAllTheyMayNeed) {
    struct Case {
        const char* source;
        // For each return in order: whether it clears fewer than the whole list.
        std::vector<bool> narrowed;
    };
    const Case cases[] = {
        // A leaf's early return writes nothing on its way.
        {"fn f(n) { if n < 2 { return n }\n return f(n - 1) + f(n - 2) }", {true, false}},
        {"fn f(n) { return n }", {false}},
        {"fn f(a, b) { if a { return 1 }\n let s = \"x\" + b\n if b { return s }\n return [s, s] }",
         {true, true, false}},
        // A return after a loop may follow any iteration.
        {"fn f(n) { let a = []\n for i in 0..n { a.push(i * 2) }\n return 1 }", {false}},
        // A handler may be reached from anywhere: every return clears all
        // (the body ends with a return of its own too).
        {"fn f(n) { if n { return 1 }\n try { return g(n) } catch e { return 0 } }", {false, false, false, false}},
    };
    for (const Case& c : cases) {
        const ReturnClears r = clears_of_first_function(c.source);
        ASSERT_EQ(r.returns.size(), c.narrowed.size()) << c.source;
        for (std::size_t i = 0; i < r.returns.size(); ++i) {
            const std::size_t pc = r.returns[i];
            EXPECT_EQ(r.fused.code[pc].d != 0, c.narrowed[i]) << c.source << " return " << i;
            EXPECT_TRUE(contains_all(r.fused.written, cleared_at(r.fused, pc, false))) << c.source;
            EXPECT_TRUE(contains_all(r.fused.written_with_locals, cleared_at(r.fused, pc, true))) << c.source;
            // The variables' registers are cleared at every return.
            const auto& with_locals = cleared_at(r.fused, pc, true);
            for (std::uint32_t s : r.fused.written_with_locals) {
                if (std::find(r.fused.written.begin(), r.fused.written.end(), s) == r.fused.written.end()) {
                    EXPECT_NE(std::find(with_locals.begin(), with_locals.end(), s), with_locals.end())
                        << c.source << " variable register " << s;
                }
            }
        }
    }
}

TEST(FusionReturnClears, ALaterReturnOnThePathClearsWhatAnEarlierOneDoes) {
    // Each return lies on the way to the next one: what the first may have
    // written, the later ones may have too.
    const ReturnClears r = clears_of_first_function(
        "fn f(a, b) { let t = [a]\n if a { return t }\n let s = [\"x\", b]\n if b { return s }\n return {k: s} }");
    ASSERT_EQ(r.returns.size(), 3u);
    for (bool locals : {false, true}) {
        const auto& first = cleared_at(r.fused, r.returns[0], locals);
        const auto& second = cleared_at(r.fused, r.returns[1], locals);
        const auto& last = cleared_at(r.fused, r.returns[2], locals);
        EXPECT_FALSE(first.empty());
        EXPECT_TRUE(contains_all(second, first));
        EXPECT_TRUE(contains_all(last, second));
        EXPECT_LT(first.size(), second.size());
    }
}

TEST(FusionReturnClears, PlainCodeClearsTheWholeList) {
    set_plain_code(true);
    const ReturnClears r = clears_of_first_function("fn f(n) { if n < 2 { return n }\n return f(n - 1) + 1 }");
    set_plain_code(false);
    EXPECT_TRUE(r.fused.return_clears.empty());
    for (std::size_t pc : r.returns) EXPECT_EQ(r.fused.code[pc].d, 0u);
}

}  // namespace
}  // namespace qv
