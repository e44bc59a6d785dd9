// Arrays keep their first kInlineItems elements inside the array record and
// spill to a buffer past that: every operation must give the same elements
// whichever side of the boundary the array starts and ends on.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "lang/value_graph.h"
#include "value_test_support.h"
#include "vm/methods.h"

namespace qv {
namespace {

using namespace test_values;

// Arrays of sizes just below, at and above the inline limit are built and edited, and their
// elements are compared with a plain vector holding the expected numbers. Sizes are written in
// terms of this constant, so the tests keep straddling the boundary if the limit changes. The
// fixture's call runs the script-visible methods, while direct access to items sets arrays up and
// reads them back. Capacity tells the two layouts apart: it equals N while the elements are inline
// and is larger once they sit in a buffer.
constexpr std::size_t N = kInlineItems;

// 0, 1, ..., n - 1, as an array filled by pushes one at a time.
Value counted(std::size_t n) {
    Value a = Value::new_array();
    for (std::size_t i = 0; i < n; ++i) a.as_array().items.push_back(I(static_cast<std::int64_t>(i)));
    return a;
}

// Reads each element as an integer, so arrays holding texts must have those replaced first.
std::vector<std::int64_t> ints_of(const Value& a) {
    std::vector<std::int64_t> out;
    for (const Value& v : a.as_array().items) out.push_back(v.as_int());
    return out;
}

// The expected elements of counted(n), in the type ints_of returns, so that the two compare
// directly.
std::vector<std::int64_t> iota(std::size_t n) {
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::int64_t>(i));
    return out;
}

// The sizes around the inline boundary.
const std::size_t kSizes[] = {0, 1, N - 1, N, N + 1, 2 * N + 1, 17};

// Gives each test its own machine and an empty chunk, which array_method needs even though no
// script is run.
struct ArrayInlineItems : ::testing::Test {
    // The array is passed as const, yet methods such as push change it: a Value refers to a shared
    // record, and the caller sees the edit.
    CallResult call(const Value& array, std::string_view name, std::vector<Value> args = {}) {
        return array_method(vm, *chunk, array, name, args, 0);
    }
    Vm vm;
    Ref<Chunk> chunk = chunk_new();
};

TEST_F(ArrayInlineItems, InlineUpToTheBoundaryAndABufferPastIt) {
    static_assert(N >= 2, "a pair is the commonest small array");
    // Even an empty array reports N, since the inline room is part of the record.
    EXPECT_EQ(counted(0).as_array().items.capacity(), N);
    EXPECT_EQ(counted(N).as_array().items.capacity(), N);
    EXPECT_GT(counted(N + 1).as_array().items.capacity(), N);
}

// Two ways of building the same list must agree in elements and text, and a deep copy must be
// independent of its source.
TEST_F(ArrayInlineItems, BuildersEqualityCopyAndTextAgreeAtEverySize) {
    for (std::size_t n : kSizes) {
        SCOPED_TRACE(n);
        Value pushed = counted(n);
        std::vector<Value> list;
        for (std::size_t i = 0; i < n; ++i) list.push_back(I(static_cast<std::int64_t>(i)));
        Value from_vector = A(list);
        auto text = [&](const Value& a) { return std::string(call(a, "to_string")->text()); };
        // For n = 3 this gives [0,1,2], with a comma before each element but the first.
        std::string json = "[";
        for (std::size_t i = 0; i < n; ++i) json += (i ? "," : "") + std::to_string(i);
        json += "]";
        EXPECT_EQ(ints_of(pushed), iota(n));
        EXPECT_EQ(text(pushed), json);
        EXPECT_EQ(text(from_vector), json);
        // Arrays are equal by identity, at every size.
        EXPECT_TRUE(value_structural_equal(pushed, Value(pushed)));
        EXPECT_FALSE(value_structural_equal(pushed, from_vector));

        Value copy = value_deep_copy(pushed);
        EXPECT_NE(copy.identity(), pushed.identity());
        EXPECT_EQ(text(copy), json);
        // At n = N this push makes the copy spill while the original stays inline, so shared
        // storage would show in the next check.
        copy.as_array().items.push_back(I(99));
        EXPECT_EQ(ints_of(pushed), iota(n));
        EXPECT_EQ(copy.as_array().items.size(), n + 1);
    }
}

TEST_F(ArrayInlineItems, VectorBuiltArraysTakeTheElementsOver) {
    // The element texts are moved in, not copied: each stays held once.
    for (std::size_t n : kSizes) {
        std::vector<Value> list;
        for (std::size_t i = 0; i < n; ++i) list.push_back(S("text number " + std::to_string(i)));
        Value a = value_array_from(std::move(list));
        ASSERT_EQ(a.as_array().items.size(), n);
        // Had the texts been copied, list would still hold them and the count would be 2.
        for (const Value& v : a.as_array().items) EXPECT_EQ(v.text_object().ref_count(), 1u) << n;
    }
}

TEST_F(ArrayInlineItems, GrowingPastTheBoundaryAndShrinkingBackKeepsTheElements) {
    Value a = counted(N);
    // Held copies of the inline elements stay valid when the list spills.
    Value shared = S("shared text");
    // A reference-counted text among the integers shows that the move to the buffer carries
    // ownership over and not just plain numbers.
    a.as_array().items[0] = shared;
    // Runs from N to 2N + 1, which is N + 2 pushes, and ends with 2N + 2 elements.
    for (std::size_t i = N; i < 2 * N + 2; ++i) ASSERT_TRUE(call(a, "push", {I(static_cast<std::int64_t>(i))}).ok());
    ASSERT_EQ(a.as_array().items.size(), 2 * N + 2);
    EXPECT_EQ(a.as_array().items[0].text(), "shared text");
    // The integer goes back in because ints_of cannot read a text.
    a.as_array().items[0] = I(0);
    EXPECT_EQ(ints_of(a), iota(2 * N + 2));

    // Popped back below the boundary, in order from the end.
    for (std::size_t left = 2 * N + 2; left-- > 0;) {
        // The loop condition has already lowered left, so it is both the value expected from the
        // end and the number of elements that remain: first 2N + 1, finally 0.
        auto popped = call(a, "pop");
        ASSERT_TRUE(popped.ok());
        EXPECT_EQ(popped->as_int(), static_cast<std::int64_t>(left));
        EXPECT_EQ(ints_of(a), iota(left));
    }
    // Popping an empty array succeeds and yields Empty.
    EXPECT_TRUE(call(a, "pop")->is_empty());

    // Cleared from either side, the array is empty and inline again.
    for (std::size_t n : kSizes) {
        Value b = counted(n);
        ASSERT_TRUE(call(b, "clear").ok());
        EXPECT_TRUE(b.as_array().items.empty()) << n;
        // Clearing gives up the buffer too: an array of 17 is back to capacity N, not merely to
        // size 0.
        EXPECT_EQ(b.as_array().items.capacity(), N) << n;
        ASSERT_TRUE(call(b, "push", {I(7)}).ok());
        EXPECT_EQ(b.as_array().items.capacity(), N) << n;
        // One call with two arguments brings the array to three elements, which crosses the
        // boundary when N is 2.
        ASSERT_TRUE(call(b, "push", {I(8), I(9)}).ok());
        EXPECT_EQ(ints_of(b), (std::vector<std::int64_t>{7, 8, 9})) << n;
    }
}

TEST_F(ArrayInlineItems, SortAndReverseAtEverySize) {
    for (std::size_t n : kSizes) {
        SCOPED_TRACE(n);
        Value a = Value::new_array();
        // Filled from the last letter down, so n = 3 gives c, b, a and the sort has to move
        // elements at each size above 1.
        for (std::size_t i = n; i-- > 0;) a.as_array().items.push_back(S(std::string(1, static_cast<char>('a' + i))));
        auto sorted = call(a, "sort");
        ASSERT_TRUE(sorted.ok());
        // Sorting works in place and returns the very array it was given.
        EXPECT_EQ(sorted->identity(), a.identity());
        std::string letters;
        for (const Value& v : a.as_array().items) letters += v.text();
        std::string want;
        for (std::size_t i = 0; i < n; ++i) want += static_cast<char>('a' + i);
        EXPECT_EQ(letters, want);

        Value b = counted(n);
        ASSERT_TRUE(call(b, "reverse").ok());
        std::vector<std::int64_t> back = iota(n);
        std::reverse(back.begin(), back.end());
        EXPECT_EQ(ints_of(b), back);
    }
}

// A case names a starting size, a method with its arguments, and a model making the same edit on a
// vector. Afterwards both the edited array and any array returned must match.
TEST_F(ArrayInlineItems, EditsThatCrossTheBoundary) {
    // Each edit is checked against the same edit of a plain vector.
    using Ints = std::vector<std::int64_t>;
    auto at = [](Ints& v, std::size_t i) { return v.begin() + static_cast<std::ptrdiff_t>(i); };
    // Wraps a size as a script integer, for arguments that depend on N.
    auto I_ = [](std::size_t i) { return I(static_cast<std::int64_t>(i)); };
    struct Case {
        std::size_t size;
        std::string_view method;
        std::vector<Value> args;
        std::function<Ints(Ints&)> model;  // edits the vector, returns the result's elements if another array
    };
    // Taking N + 1 elements, splice(0, N) returns the first N and leaves one behind, so both
    // results end up within the inline limit. An index of -1 counts from the end, and delete
    // closes the gap it makes.
    const Case cases[] = {
        // Inline to buffer.
        {N, "insert", {I(1), I(90), I(91)}, [&](Ints& v) { v.insert(at(v, 1), {90, 91}); return Ints{}; }},
        {N, "unshift", {I(90)}, [&](Ints& v) { v.insert(v.begin(), 90); return Ints{}; }},
        {N, "splice", {I(1), I(0), I(90), I(91)}, [&](Ints& v) { v.insert(at(v, 1), {90, 91}); return Ints{}; }},
        {N, "push", {I(90), I(91)}, [&](Ints& v) { v.insert(v.end(), {90, 91}); return Ints{}; }},
        {0, "splice", {I(0), I(0), I(1), I(2), I(3)}, [&](Ints& v) { v = {1, 2, 3}; return Ints{}; }},
        // Buffer to fewer than the inline count.
        {N + 1, "splice", {I(0), I_(N)}, [&](Ints& v) { Ints out(v.begin(), at(v, N)); v.erase(v.begin(), at(v, N)); return out; }},
        {2 * N + 1, "splice", {I(1)}, [&](Ints& v) { Ints out(at(v, 1), v.end()); v.resize(1); return out; }},
        {N + 1, "remove_at", {I(-1)}, [&](Ints& v) { v.pop_back(); return Ints{}; }},
        {N + 1, "shift", {}, [&](Ints& v) { v.erase(v.begin()); return Ints{}; }},
        {N + 1, "delete", {I(0)}, [&](Ints& v) { v.erase(v.begin()); return Ints{}; }},
        // New arrays of either size from either size.
        {N + 1, "slice", {I(1)}, [&](Ints& v) { return Ints(at(v, 1), v.end()); }},
        {N, "concat", {A({I(5), I(6)})}, [&](Ints& v) { Ints out = v; out.insert(out.end(), {5, 6}); return out; }},
        {N + 1, "values", {}, [&](Ints& v) { return v; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " of " + std::to_string(c.size));
        Value a = counted(c.size);
        Ints model = iota(c.size);
        // The model changes its vector in place and returns the elements expected in a separate
        // result array.
        const Ints result = c.model(model);
        auto r = call(a, c.method, c.args);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(ints_of(a), model);
        // An empty result means the case expects no new array, and the method's own return value
        // is then left unchecked.
        if (!result.empty()) {
            ASSERT_TRUE(r->is_array());
            // A returned array must be a record of its own, or later edits to one would show in
            // the other.
            EXPECT_NE(r->identity(), a.identity());
            EXPECT_EQ(ints_of(*r), result);
        }
    }
}

TEST_F(ArrayInlineItems, ChunksAndPairsAreSmallArrays) {
    auto chunks = call(counted(2 * N + 1), "chunk", {I(static_cast<std::int64_t>(N))});
    ASSERT_TRUE(chunks.ok());
    // 2N + 1 elements cut by N make chunks of N, N and 1; the last holds the single value 2N.
    ASSERT_EQ(chunks->as_array().items.size(), 3u);
    EXPECT_EQ(ints_of(chunks->as_array().items[2]), (std::vector<std::int64_t>{static_cast<std::int64_t>(2 * N)}));
    auto entries = call(counted(N + 1), "entries");
    ASSERT_TRUE(entries.ok());
    // Each entry is an index and value pair, and counted arrays hold their own index, so entry 2
    // reads [2, 2].
    for (std::size_t i = 0; i <= N; ++i)
        EXPECT_EQ(ints_of(entries->as_array().items[i]),
                  (std::vector<std::int64_t>{static_cast<std::int64_t>(i), static_cast<std::int64_t>(i)}));
}

TEST(ArrayInlineTeardown, DeepChainsOfInlineArraysAreReleased) {
    // Each array holds the next inline: released without native recursion.
    Value head = Value::new_array();
    for (int i = 0; i < 200000; ++i) {
        Value next = Value::new_array();
        // Moving head in leaves the new array as the sole owner of the chain so far, so dropping
        // the outermost array later releases the whole of it.
        next.as_array().items.push_back(std::move(head));
        next.as_array().items.push_back(I(i));
        head = std::move(next);
    }
    // This drops the last reference to 200000 nested arrays. A destructor calling itself once per
    // level would exhaust the native stack here.
    head = Value::null();
    // Getting this far is the check: an overflow would have ended the process.
    SUCCEED();
}

}  // namespace
}  // namespace qv
