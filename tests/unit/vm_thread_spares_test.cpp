// A Vm that ends leaves its value stack and call buffers to the next Vm of
// its thread: nothing of the first run may stay alive in them, however the
// run used its frames, and the next Vm runs as on a new stack.
#include <gtest/gtest.h>

#include <string_view>

#include "compile_support.h"

namespace qv {
namespace {

struct Case {
    const char* what;
    const char* source;  // leaves the value in `held`; may fail
};

const Case kCases[] = {
    {"locals of a recursion past the first blocks",
     "fn down(n, v) { if n == 0 { return 0 }\n let keep = [v]\n return down(n - 1, keep[0]) + 0 }\n"
     "held = [1]\ndown(700, held)\n"},
    {"a method's receiver",
     "class H {\n pub v: 1\n pub get() { return this.v }\n}\nheld = H.new()\nheld.get()\n"},
    {"a value thrown through frames and caught",
     "fn t(n, v) { if n == 0 { throw v }\n return t(n - 1, v) }\nheld = [2]\n"
     "try { t(300, held) } catch e { println(e.len()) }\n"},
    {"a run ended by an error deep down",
     "fn f(n, v) { if n == 0 { return v - {} }\n return f(n - 1, v) }\nheld = [3]\nf(300, held)\n"},
};

TEST(VmThreadSpares, NothingOfARunOutlivesItsVm) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Value held;
        {
            Ref<Chunk> program = compile_test_source(c.source);
            Vm vm;
            (void)vm.run_main(*program);
            held = vm.lookup_global("held").value_or(Value::empty());
            ASSERT_NE(held.heap(), nullptr);
        }
        EXPECT_EQ(held.heap()->ref_count(), 1u);

        // The next Vm of this thread: its own globals, and deep calls as before.
        LoadedProgram next("fn depth(n) { if n == 0 { return 0 }\n return 1 + depth(n - 1) }\nr = depth(900)\n");
        EXPECT_FALSE(next.vm.has_global("held"));
        EXPECT_EQ(next.global("r").as_int(), 900);
    }
}

}  // namespace
}  // namespace qv
