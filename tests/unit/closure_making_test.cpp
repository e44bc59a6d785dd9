// What the closures and classes a function's run makes hold: the function's
// own chunk (never a copy of it), the run that made them, and the cells
// they captured.
#include <gtest/gtest.h>

#include "lang/chunk.h"
#include "lang/value.h"
#include "vm/vm.h"

#include "compile_support.h"

namespace qv {
namespace {

// Runs a small script that calls one function twice and inspects the two arrays left in its
// globals. In each array, elements 0 and 1 are the same closure, 2 is a closure that takes nothing
// from `maker`, 3 is a class and 4 is a closure whose parameter hides the outer `shared`.
// Positions compared within one array show what a run's values have in common, and the same
// position compared across both arrays shows what two runs keep apart.
constexpr std::string_view kProgram = R"(
fn maker(n) {
  let shared = n
  let unused_here = 0
  class Local { pub v: 1 }
  let a = fn(x) { return x + shared }
  let b = fn() { let own = 1; return own + nowhere }
  return [a, a, b, Local, fn(shared) { return shared }]
}
let first = maker(1)
let second = maker(2)
)";

// The reference points into `l`, which must outlive it. When the function is not found the test is
// marked failed and the top-level chunk is returned, so the caller still has a valid reference.
const Chunk& maker_body(const LoadedProgram& l) {
    for (const FunctionProto& f : l.program->functions)
        if (f.name == "maker") return *f.chunk;
    ADD_FAILURE() << "no maker";
    return *l.program;
}

TEST(ClosureMaking, ClosuresHoldTheRunningChunkAndShareTheirRun) {
    LoadedProgram l(kProgram);
    const Chunk& body = maker_body(l);
    const Value first = l.global("first"), second = l.global("second");
    ASSERT_TRUE(first.is_array() && second.is_array());
    const auto& one = first.as_array().items;
    const auto& two = second.as_array().items;
    ASSERT_EQ(one.size(), 5u);
    // Element 1 is the same value as element 0 and element 3 is a class, so both are left out
    // here.
    for (std::size_t i : {0u, 2u, 4u}) {
        ASSERT_TRUE(one[i].is(ValueKind::Closure)) << i;
        // Addresses are compared, so an equal copy of the chunk would fail.
        EXPECT_EQ(one[i].as_closure().chunk.get(), static_cast<const HeapObject*>(&body)) << i;
        EXPECT_EQ(two[i].as_closure().chunk.get(), static_cast<const HeapObject*>(&body)) << i;
        ASSERT_TRUE(one[i].as_closure().activation) << i;
        EXPECT_EQ(one[i].as_closure().activation.get(), one[0].as_closure().activation.get()) << i;
        EXPECT_NE(one[i].as_closure().activation.get(), two[i].as_closure().activation.get()) << i;
    }
    ASSERT_TRUE(one[3].is_class());
    EXPECT_EQ(one[3].as_class().defining_chunk.get(), static_cast<const HeapObject*>(&body));
    EXPECT_EQ(two[3].as_class().defining_chunk.get(), static_cast<const HeapObject*>(&body));
}

TEST(ClosureMaking, ClosuresCaptureTheEnclosingCellsOfTheirFreeNames) {
    LoadedProgram l(kProgram);
    const auto& one = l.global("first").as_array().items;
    const auto& two = l.global("second").as_array().items;
    ASSERT_EQ(one.size(), 5u);
    // Each run's closures share its cells; another run's have their own.
    auto captured = [](const Value& closure, std::string_view name) -> const CellObject* {
        const ClosureObject& c = closure.as_closure();
        // The closure's own function supplies the name table, whose slot numbers also index the
        // closure's cells.
        const Chunk& body = *c.chunk_as().functions[c.function_index].chunk;
        auto slot = name_table_lookup(body.names, name);
        // A null result covers a name absent from the table, a slot past the end of the cells, and
        // a slot whose cell was left empty.
        if (!slot || *slot >= c.cells.size()) return nullptr;
        return c.cells[*slot].get();
    };
    const CellObject* shared = captured(one[0], "shared");
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(captured(one[1], "shared"), shared);
    EXPECT_NE(captured(two[0], "shared"), shared);
    EXPECT_EQ(shared->value.as_int(), 1);
    EXPECT_EQ(captured(two[0], "shared")->value.as_int(), 2);
    // Own variables, parameters and names the enclosing run lacks are not taken.
    EXPECT_EQ(captured(one[2], "own"), nullptr);
    EXPECT_EQ(captured(one[2], "nowhere"), nullptr);
    EXPECT_EQ(captured(one[4], "shared"), nullptr);
    for (const auto& cell : one[2].as_closure().cells) EXPECT_EQ(cell.get(), nullptr);
}

}  // namespace
}  // namespace qv
