/*
 * Compares the indented JSON text of values with exact expected strings, covering scalars, kinds
 * without a JSON form, containers, key order and the nesting bound. Tables of value and text pairs
 * drive the first two tests, with values built by the shared helpers and by `F` and `O`. A test
 * that makes a container hold itself empties it before ending, since the cycle of references would
 * otherwise keep it alive.
 */
#include <gtest/gtest.h>

#include <limits>

#include "lang/value.h"
#include "lang/value_pretty_json.h"
#include "value_test_support.h"

namespace qv {
namespace {

using namespace test_values;

Value F(double v) { return Value::number(v); }

// Sets the entries in the order written, which the key order test depends on. Elements of an
// initializer list are const, so the loop cannot move the values out.
Value O(std::initializer_list<std::pair<std::string_view, Value>> entries) {
    ObjectMap map;
    for (const auto& [k, v] : entries) map.set(k, v);
    return value_object_from_map(std::move(map));
}

TEST(ValuePrettyJson, ScalarsAndOtherKinds) {
    struct Case {
        Value v;
        std::string text;
    };
    MemberTable fields;
    fields.set("name", Member{S("a\"b"), true});
    // The flag `false` keeps this field out of the expected text. The quote in `name` is escaped
    // twice: once in the instance's display text, and again when that text becomes a JSON string.
    fields.set("hidden", Member{I(1), false});
    Value instance = Value::instance(make_ref<InstanceObject>(T("Point"), std::move(fields)));

    const Case cases[] = {
        {Value::null(), "null"},
        {Value::empty(), "null"},
        {I(-42), "-42"},
        {F(2.0), "2"},
        {F(0.5), "0.5"},
        {F(-0.0), "-0"},
        {F(std::numeric_limits<double>::quiet_NaN()), "null"},
        {F(std::numeric_limits<double>::infinity()), "null"},
        {F(-std::numeric_limits<double>::infinity()), "null"},
        {Value::boolean(true), "true"},
        {Value::boolean(false), "false"},
        {S("plain"), R"("plain")"},
        {S("q\"b\\n\nt\tc\x01"), R"("q\"b\\n\nt\tc\u0001")"},
        {S("\xC3\xA9"), "\"\xC3\xA9\""},
        // Kinds without a JSON form: a JSON string of their display text.
        {value_bytes_from({0x01, 0xab}), R"("01ab")"},
        {instance, R"("{\"name\":\"a\\\"b\"}")"},
        {Value::ffi(FfiKind::Module), R"("ffi")"},
        {Value::module(ValueKind::Math), R"("Math")"},
        {Value::regex(make_ref<RegexObject>(T("a+"), T("g"), nullptr)), R"("/a+/g")"},
        {Value::native_function("len"), R"("native:len")"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_to_pretty_json(c.v), c.text) << value_kind_name(c.v.kind());
}

TEST(ValuePrettyJson, ContainersOneElementPerLine) {
    struct Case {
        Value v;
        std::string text;
    };
    const Case cases[] = {
        {A({}), "[]"},
        {Value::new_object(), "{}"},
        {A({I(1)}), "[\n  1\n]"},
        {A({I(1), S("x"), Value::null()}), "[\n  1,\n  \"x\",\n  null\n]"},
        {O({{"a", A({})}}), "{\n  \"a\": []\n}"},
        {O({{"a", I(1)}, {"b", A({I(2), I(3)})}}), "{\n  \"a\": 1,\n  \"b\": [\n    2,\n    3\n  ]\n}"},
        {A({O({}), O({{"k", F(std::numeric_limits<double>::quiet_NaN())}})}),
         "[\n  {},\n  {\n    \"k\": null\n  }\n]"},
        {O({{"x\"y\n", O({{"z", A({A({Value::boolean(true)})})}})}}),
         "{\n  \"x\\\"y\\n\": {\n    \"z\": [\n      [\n        true\n      ]\n    ]\n  }\n}"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_to_pretty_json(c.v), c.text) << value_to_json(c.v);
}

TEST(ValuePrettyJson, ObjectKeysKeepInsertionOrder) {
    EXPECT_EQ(value_to_pretty_json(O({{"z", I(1)}, {"a", I(2)}, {"m", I(3)}})),
              "{\n  \"z\": 1,\n  \"a\": 2,\n  \"m\": 3\n}");
}

// The innermost empty array counts as a level, so the loop starts at 1: depth 3 gives [[[]]].
Value nested_arrays(std::size_t depth) {
    Value v = A({});
    for (std::size_t i = 1; i < depth; ++i) v = A({v});
    return v;
}

TEST(ValuePrettyJson, NestingIsBoundedLikeTheCompactText) {
    std::string text = value_to_pretty_json(nested_arrays(kMaxValueDepth));
    EXPECT_EQ(text.substr(0, 6), "[\n  [\n");
    // These five characters are the closing brackets of the second level, indented by two spaces,
    // and of the outermost array.
    EXPECT_EQ(text.substr(text.size() - 5), "  ]\n]");

    try {
        (void)value_to_pretty_json(nested_arrays(kMaxValueDepth + 1));
        ADD_FAILURE() << "expected a depth error";
    } catch (const ValueDepthError& e) {
        EXPECT_STREQ(e.what(), "value nesting exceeds 4096 levels");
    }

    // Self-containing containers (as native code could build) fail the same way.
    Value self = A({I(1)});
    // The array now holds a reference to itself, so writing it can end only at the depth bound.
    self.as_array().items.push_back(self);
    EXPECT_THROW((void)value_to_pretty_json(self), ValueDepthError);
    self.as_array().items.clear();

    Value obj = Value::new_object();
    obj.as_object().map.set("me", obj);
    EXPECT_THROW((void)value_to_pretty_json(obj), ValueDepthError);
    obj.as_object().map.clear();
}

}  // namespace
}  // namespace qv
