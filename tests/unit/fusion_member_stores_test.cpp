// Which member stores of a function the runnable code reads in place.
#include "vm/fusion.h"

#include <gtest/gtest.h>

#include "compile_support.h"

namespace qv {
namespace {

// The member stores found in the body of the program's first function.
std::size_t member_stores_in_function(std::string_view source) {
    Ref<Chunk> program = compile_test_source(source);
    EXPECT_FALSE(program->functions.empty()) << source;
    if (program->functions.empty()) return 0;
    return fuse_chunk_code(*program->functions[0].chunk).member_stores.size();
}

TEST(FusionMemberStores, OnlyStoresWhoseOperandsStayPut) {
    struct Case {
        const char* source;
        std::size_t stores;
    };
    const Case cases[] = {
        {"fn f(o) { o.k = 1 }", 1},
        {"fn f(o) { o.a = 1\n o.b = 2\n o.c = o.a }", 3},
        {"fn f(o) { while o.n { o.n = o.n - 1 } }", 1},
        // The variable is assigned between the object's load and the store.
        {"fn f(o) { o.k = (o = 2) }", 0},
        // Loaded like a store's operands, but passed to a call: no store
        // reads them, however far the code goes on.
        {"fn f(o) { g(o, \"k\")\n let a = 1\n let b = a + 2\n o.k = b }", 1},
        {"fn f(o) { g(o, \"k\") }", 0},
        // Jumps inside the value do not enter from outside.
        {"fn f(o, a, b) { o.k = a && b }", 1},
        // A key in the function's own variable, unless the value assigns it.
        {"fn f(o, k) { o[k] = o.get(k, 0) + 1 }", 1},
        {"fn f(o, k) { o[k] = (k = 2) }", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(member_stores_in_function(c.source), c.stores) << c.source;
}

}  // namespace
}  // namespace qv
