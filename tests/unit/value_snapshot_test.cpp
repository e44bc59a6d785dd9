// Snapshots that carry values and compiled functions between threads: the
// kinds they copy, their limits, and what a restore gives back.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>

#include "compile_support.h"
#include "runtime/value_snapshot.h"

namespace qv {
namespace {

Value array_of(std::vector<Value> items) { return Value::array(make_ref<ArrayObject>(std::move(items))); }

// Keys go in as listed, so the order comparison after a restore has a known order to check. The
// entries are taken by value, which lets each one be moved into the map.
Value object_of(std::vector<std::pair<std::string, Value>> entries) {
    ObjectMap map;
    for (auto& [key, value] : entries) map.set(std::string_view(key), std::move(value));
    return Value::object(make_ref<MapObject>(std::move(map)));
}

// Puts `levels` arrays around `inner`, which does not count as a level itself; with 0 levels
// `inner` comes back unchanged.
Value nested_arrays(int levels, Value inner) {
    for (int i = 0; i < levels; ++i) inner = array_of({std::move(inner)});
    return inner;
}

// Such an array costs n + 1 values in a snapshot, because the array counts too. That is why 99,999
// elements just fit a limit of 100,000 and 100,000 elements do not.
Value int_array(std::size_t n) { return array_of(std::vector<Value>(n, Value::integer(1))); }

// The snapshot's error, or "ok".
std::string outcome(const Value& v) {
    // The error is read only when the snapshot failed, so one table can list accepted and refused
    // values together.
    auto s = task_snapshot_value(v);
    return s ? "ok" : s.error();
}

TEST(ValueSnapshot, RestoresThePlainKindsAsEqualFreshValues) {
    std::vector<std::uint8_t> raw{0, 1, 255};
    const Value original = object_of({
        {"z", Value::null()},
        {"e", Value::empty()},
        {"i", Value::integer(-7)},
        {"f", Value::number(2.5)},
        {"b", Value::boolean(true)},
        {"s", Value::string("text")},
        {"bytes", Value::bytes(make_ref<BytesObject>(raw))},
        {"a", array_of({Value::integer(1), object_of({{"k", Value::string("v")}})})},
    });
    auto snapshot = task_snapshot_value(original);
    // The assertion ends the test on failure, so `value()` below is reached only with a snapshot
    // present.
    ASSERT_TRUE(snapshot.ok()) << snapshot.error();
    const Value restored = task_snapshot_restore(snapshot.value());
    EXPECT_NE(restored.identity(), original.identity());
    // The same text means the same kinds, contents and key order.
    EXPECT_EQ(value_to_string(restored), value_to_string(original));
    // An empty value inside a container prints as null, so the text comparison above cannot tell
    // the two apart; the kind has to be checked directly.
    EXPECT_TRUE(restored.as_object().map.find("e")->is_empty());
    EXPECT_TRUE(restored.as_object().map.find("f")->is_float());
    const Value& bytes = *restored.as_object().map.find("bytes");
    // Byte strings must be copied too: the restored one is a different object with the same
    // contents.
    EXPECT_NE(bytes.identity(), original.as_object().map.find("bytes")->identity());
    EXPECT_EQ(bytes.as_bytes().data, raw);
}

TEST(ValueSnapshot, DepthValueCountAndTextLimits) {
    struct Case {
        const char* label;
        Value value;
        std::string expected;
    };
    const std::string too_much_text = "Task snapshot string data exceeds 16777216 bytes";
    // Half of the 16,777,216 byte budget. With 8,388,606 bytes of data and the one-byte keys `k`
    // and `b`, the sum is 8,388,608 + 8,388,606 + 2 = 16,777,216, which just fits. The key `bb`
    // adds one more byte and goes over.
    const std::string half(8'388'608, 'x');
    const Case cases[] = {
        {"128 nested arrays", nested_arrays(128, Value::integer(1)), "ok"},
        {"129 nested arrays", nested_arrays(129, Value::integer(1)), "The task snapshot recursion depth exceeds 128"},
        {"99999 elements", int_array(99'999), "ok"},
        {"100000 elements", int_array(100'000), "The number of task snapshot values exceeds 100000"},
        {"16 MiB of text", Value::string(std::string(16'777'216, 'a')), "ok"},
        {"one byte more", Value::string(std::string(16'777'217, 'a')), too_much_text},
        // Strings, byte strings and keys share the one budget.
        {"spread over a string, bytes and a key",
         object_of({{"k", Value::string(half)},
                    {"b", Value::bytes(make_ref<BytesObject>(std::vector<std::uint8_t>(8'388'606, 1)))}}),
         "ok"},
        {"and one byte over",
         object_of({{"k", Value::string(half)},
                    {"bb", Value::bytes(make_ref<BytesObject>(std::vector<std::uint8_t>(8'388'606, 1)))}}),
         too_much_text},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c.value), c.expected) << c.label;
}

TEST(ValueSnapshot, RefusesCyclesAndOtherKinds) {
    Value self = Value::new_array();
    self.as_array().items.push_back(self);
    Value object = Value::new_object();
    // The object is reached again through an array, so the cycle spans two kinds of container. The
    // expected error names the object, where the walk began and where the cycle closes.
    object.as_object().map.set(std::string_view("list"), array_of({object}));

    // Supplies a real compiled function for the table. As a value it is refused, although the
    // chunk snapshot tested further down carries a chunk's functions.
    Ref<Chunk> chunk = compile_test_source("class C { pub x: 1 }\nlet i = C.new()\nfn f() {}\n");
    const struct {
        const char* label;
        Value value;
        std::string expected;
    } cases[] = {
        {"array in itself", self, "Task snapshots do not support circular array references"},
        {"object through an array", object, "Task snapshots do not support circular object references"},
        {"function", Value::function(Ref<HeapObject>(chunk.get()), 0), "Task snapshots do not support values of type `Fn`"},
        {"date", Value::date(DateObject::from_unix(0, 0, 0)), "Task snapshots do not support values of type `Date`"},
        {"module", Value::module(ValueKind::Math), "Task snapshots do not support values of type `Math`"},
        {"regex argument", Value::regex(make_ref<RegexObject>(StringObject::make("a"), StringObject::make(""), nullptr)),
         "Task snapshots do not support values of type `Regex`"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.value), c.expected) << c.label;
    // The cycles are left as they were.
    self.as_array().items.clear();
    // The failed snapshot leaves the cycle in place, and emptying the map breaks it so that the
    // object and its array can be freed.
    object.as_object().map.clear();
}

// A container held twice is neither a cycle nor kept as shared: the restore gives two separate
// arrays. Code that relies on two places seeing the same container loses that link across a
// snapshot.
TEST(ValueSnapshot, SharedContainersAreCopiedWhereverTheyAppear) {
    Value inner = array_of({Value::integer(1)});
    auto snapshot = task_snapshot_value(array_of({inner, inner}));
    ASSERT_TRUE(snapshot.ok()) << snapshot.error();
    Value restored = task_snapshot_restore(snapshot.value());
    auto& items = restored.as_array().items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_NE(items[0].identity(), items[1].identity());
    // Growing one copy must leave the other at its single element, which shows that the contents
    // are separate as well as the identities.
    items[0].as_array().items.push_back(Value::integer(2));
    EXPECT_EQ(items[1].as_array().items.size(), 1u);
    // Each call has its own limits: two values of 60000 elements pass one by one.
    EXPECT_EQ(outcome(int_array(60'000)), "ok");
    // Each array costs 60,001 values, so a count carried over from the first call would reach
    // 120,002 and fail this one.
    EXPECT_EQ(outcome(int_array(60'000)), "ok");
}

TEST(ChunkSnapshot, CarriesFunctionsDefaultsAndRegexConstants) {
    // The source has a regex constant at the top level, a function with a container default and a
    // scalar default, and another regex inside the function body. The constant loop below expects
    // `b+` of each regex it meets, so it also requires that `/x/g` is not among the outer chunk's
    // constants.
    Ref<Chunk> chunk = compile_test_source(
        "let pattern = /b+/i\n"
        "fn pick(list = [1, {\"k\": \"v\"}], n = 2) {\n let r = /x/g\n return r\n}\n");
    auto snapshot = task_snapshot_chunk(*chunk);
    ASSERT_TRUE(snapshot.ok()) << snapshot.error();
    Ref<Chunk> restored = task_snapshot_chunk_restore(snapshot.value());

    EXPECT_EQ(restored->names.list, chunk->names.list);
    // Looks every name up again, since an equal list alone would not show that the restored table
    // still finds each name at its old index.
    for (std::uint32_t i = 0; i < chunk->names.list.size(); ++i)
        EXPECT_EQ(name_table_lookup(restored->names, chunk->names.list[i]), i);
    EXPECT_EQ(restored->code.size(), chunk->code.size());
    EXPECT_EQ(restored->operand_lists, chunk->operand_lists);
    EXPECT_EQ(restored->register_count, chunk->register_count);
    // Guards the access to `functions[0]` below; the checks on the parameters and the default
    // value protect the lines after them in the same way.
    ASSERT_EQ(restored->functions.size(), 1u);
    const FunctionProto& pick = restored->functions[0];
    EXPECT_EQ(pick.name, "pick");
    ASSERT_EQ(pick.params.size(), 2u);
    ASSERT_TRUE(pick.params[0].default_value);
    EXPECT_EQ(value_to_string(*pick.params[0].default_value), "[1,{\"k\":\"v\"}]");
    ASSERT_TRUE(pick.chunk);

    // A regular expression constant is compiled again and matches.
    bool found = false;
    for (const Value& constant : restored->constants) {
        if (!constant.is(ValueKind::Regex)) continue;
        found = true;
        const RegexObject& regex = constant.as_regex();
        EXPECT_EQ(regex.pattern->view(), "b+");
        EXPECT_EQ(regex.flags->view(), "i");
        ASSERT_TRUE(regex.compiled);
        // The text has only capital letters where the pattern has `b`, so it matches only if the
        // `i` flag took effect in the compiled expression.
        EXPECT_TRUE(re2::RE2::PartialMatch("aBBc", *regex.compiled));
    }
    // Without this check, a restored chunk that had lost its regex constant would pass, as the
    // loop would have nothing to test.
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace qv
