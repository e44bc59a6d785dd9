// Which member reads of a function the runnable code reads as method calls
// (MethodSite): those whose result only a later Call calls, whatever code
// computes the arguments in between.
#include "vm/fusion.h"

#include <gtest/gtest.h>

#include "compile_support.h"

namespace qv {
namespace {

std::size_t method_sites_in_function(std::string_view source, bool plain = false) {
    Ref<Chunk> program = compile_test_source(source);
    EXPECT_FALSE(program->functions.empty()) << source;
    if (program->functions.empty()) return 0;
    const bool was_plain = plain_code_requested();
    set_plain_code(plain);
    const FusedCode code = fuse_chunk_code(*program->functions[0].chunk);
    set_plain_code(was_plain);
    // Each site's lookup (in place of the loads it skips) and Call carry
    // its number.
    for (std::size_t i = 0; i < code.method_sites.size(); ++i) {
        const MethodSite& site = code.method_sites[i];
        const std::size_t lookup = site.lookup_pc - site.key_skipped - site.receiver_skipped;
        EXPECT_EQ(code.code[lookup].op, static_cast<Opcode>(site.receiver_skipped ? RunnableKind::MethodLookupOnVariable
                                                                                  : RunnableKind::MethodLookup))
            << source;
        EXPECT_EQ(code.code[site.call_pc].op, static_cast<Opcode>(RunnableKind::MethodCall)) << source;
        EXPECT_EQ(code.code[lookup].d, i) << source;
        EXPECT_EQ(code.code[lookup].b, site.object) << source;
        EXPECT_EQ(method_site_index(code.code[site.call_pc]), i) << source;
        EXPECT_LT(site.lookup_pc, site.call_pc) << source;
    }
    return code.method_sites.size();
}

TEST(FusionMethodSites, MemberReadsOnlyTheirCallCalls) {
    struct Case {
        const char* source;
        std::size_t sites;
    };
    const Case cases[] = {
        {"fn f(c) { c.add(1) }", 1},
        {"fn f(c, i) { c.add(i % 3 + 1) }", 1},
        {"fn f(o, w) { o.get(w, 0) }", 1},
        {"fn f(a, b) { a.x.y(b.len(), b.get(1)) }", 3},
        // Arguments with jumps of their own, and calls of other methods.
        {"fn f(c, a, b) { c.add(a && b, a ? 1 : 2) }", 1},
        {"fn f(c) { c.add(c.add(c.add(1))) }", 3},
        // The member is read but not called, or called later through a
        // variable: a bound method is made as before.
        {"fn f(o) { let m = o.twice\n m() }", 0},
        {"fn f(o) { return o.twice }", 0},
        {"fn f(o) { g(o.twice) }", 0},
        // A key that is not a text constant.
        {"fn f(o, k) { o[k](1) }", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(method_sites_in_function(c.source), c.sites) << c.source;
}

// The sites that find their receiver in the function's own variable.
std::size_t receivers_skipped(std::string_view source) {
    Ref<Chunk> program = compile_test_source(source);
    if (program->functions.empty()) return 0;
    std::size_t skipped = 0;
    for (const MethodSite& site : fuse_chunk_code(*program->functions[0].chunk).method_sites)
        skipped += site.receiver_skipped;
    return skipped;
}

TEST(FusionMethodSites, ReceiversInVariablesNoArgumentAssigns) {
    struct Case {
        const char* source;
        std::size_t skipped;
    };
    const Case cases[] = {
        {"fn f(c) { c.add(1) }", 1},
        {"fn f(c) { c.add(c.add(1)) }", 2},
        {"fn f(o, w) { o[w] = o.get(w, 0) + 1 }", 1},
        // The arguments assign the variable; the object is no variable.
        {"fn f(a) { a.push((a = [2]).len()) }", 0},
        {"fn f(o) { o.x.y(1) }", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(receivers_skipped(c.source), c.skipped) << c.source;
}

TEST(FusionMethodSites, NoneInPlainCode) {
    EXPECT_EQ(method_sites_in_function("fn f(c, i) { c.add(i % 3 + 1) }", true), 0u);
}

}  // namespace
}  // namespace qv
