// Array methods over an array that contains itself: the walks stop at the
// nesting bound instead of exhausting the native stack, and a failed sort
// leaves the array as it was. (Scripts cannot show these: a script that
// ends in the error cannot break the cycle afterwards.)
#include <gtest/gtest.h>

#include "vm/methods.h"

namespace qv {
namespace {

struct SelfContaining : ::testing::Test {
    void SetUp() override {
        array.as_array().items.push_back(Value::string("b"));
        array.as_array().items.push_back(array);
        array.as_array().items.push_back(Value::string("a"));
    }
    // Breaks the reference cycle so the array is released.
    void TearDown() override { array.as_array().items.clear(); }

    CallResult call(std::string_view name, std::vector<Value> args = {}) {
        return array_method(vm, *chunk, array, name, args, 0);
    }

    Vm vm;
    Ref<Chunk> chunk = chunk_new();
    Value array = Value::new_array();
};

TEST_F(SelfContaining, TextWalksStopAtTheNestingBound) {
    EXPECT_THROW((void)call("to_string"), ValueDepthError);
    EXPECT_THROW((void)call("to_string", {Value::string("JSON_PRETTY")}), ValueDepthError);
    EXPECT_THROW((void)call("join"), ValueDepthError);
}

TEST_F(SelfContaining, FlatGoesAsDeepAsAskedUpToTheBound) {
    auto flat = call("flat", {Value::integer(2)});
    ASSERT_TRUE(flat.ok());
    // b, (b, (b, self, a), a), a
    EXPECT_EQ(flat->as_array().items.size(), 7u);
    EXPECT_THROW((void)call("flat", {Value::integer(INT64_MAX)}), ValueDepthError);
}

TEST_F(SelfContaining, DefaultSortThatCannotShowAnElementChangesNothing) {
    EXPECT_THROW((void)call("sort"), ValueDepthError);
    const auto& items = array.as_array().items;
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].text(), "b");
    EXPECT_EQ(items[1].identity(), array.identity());
    EXPECT_EQ(items[2].text(), "a");
}

TEST_F(SelfContaining, DeepCopyStopsAtTheNestingBound) {
    EXPECT_THROW((void)call("clone"), ValueDepthError);
}

}  // namespace
}  // namespace qv
