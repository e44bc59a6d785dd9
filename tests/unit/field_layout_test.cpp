// Instances of a class share one field layout; an instance that gains a
// field takes a layout of its own, which no other instance sees. Hinted
// lookups stay exact across layouts, and copies share a layout until one
// of them changes it.
#include <gtest/gtest.h>

#include "compile_support.h"
#include "value_test_support.h"

namespace qv {
namespace {

using namespace test_values;

constexpr const char* kClasses = R"(
class P {
  pub x: 1
  y: 2
  pub m() { return this.x }
}
class Q {
  pub y: 3
  pub x: 4
}
a = P.new()
b = P.new()
q = Q.new()
)";

InstanceObject& inst(const Value& v) { return v.as_instance(); }

// The instance's field `name` as the lookups read it; Empty when it has none.
Value field_of(const Value& v, std::string_view name) {
    const FieldInfo* f = inst(v).find_field(name);
    return f ? inst(v).slots[f->slot] : Value::empty();
}

TEST(FieldLayout, InstancesOfOneClassShareTheClasssLayout) {
    LoadedProgram p(kClasses);
    const Value a = p.global("a"), b = p.global("b"), q = p.global("q");
    ASSERT_TRUE(a.is_instance() && b.is_instance() && q.is_instance());
    EXPECT_EQ(inst(a).layout.get(), inst(b).layout.get());
    EXPECT_EQ(inst(a).layout.get(), inst(a).methods->field_layout.get());
    EXPECT_NE(inst(a).layout.get(), inst(q).layout.get());
    // The fields only, in the class's order, with their flags; the method
    // stays with the class.
    ASSERT_EQ(inst(a).field_count(), 2u);
    EXPECT_EQ(inst(a).field_key(0)->view(), "x");
    EXPECT_EQ(inst(a).field_key(1)->view(), "y");
    EXPECT_TRUE(inst(a).field_is_public(0));
    EXPECT_FALSE(inst(a).field_is_public(1));
    EXPECT_EQ(inst(a).find_field("m"), nullptr);
    EXPECT_TRUE(inst(a).find_member("m"));
    EXPECT_EQ(field_of(q, "x").as_int(), 4);
}

TEST(FieldLayout, AFieldAddedToOneInstanceIsItsOwn) {
    LoadedProgram p(std::string(kClasses) + "a.z = 5\na.w = 6\nb.x = 7\nc = P.new()\n");
    const Value a = p.global("a"), b = p.global("b"), c = p.global("c");
    const FieldLayout* shared = inst(b).methods->field_layout.get();
    EXPECT_NE(inst(a).layout.get(), shared);
    EXPECT_EQ(inst(b).layout.get(), shared);  // a store to a declared field keeps the layout
    EXPECT_EQ(inst(c).layout.get(), shared);
    EXPECT_EQ(shared->fields.size(), 2u);
    EXPECT_EQ(inst(a).layout->ref_count(), 1u);  // the second added field grew it in place
    ASSERT_EQ(inst(a).field_count(), 4u);
    EXPECT_EQ(field_of(a, "z").as_int(), 5);
    EXPECT_EQ(field_of(a, "w").as_int(), 6);
    EXPECT_EQ(field_of(a, "x").as_int(), 1);
    EXPECT_TRUE(field_of(b, "z").is_empty());
    EXPECT_TRUE(field_of(c, "w").is_empty());
    EXPECT_EQ(field_of(b, "x").as_int(), 7);
    EXPECT_EQ(field_of(c, "x").as_int(), 1);
}

TEST(FieldLayout, HintedLookupsStayExactAcrossLayouts) {
    LoadedProgram p(std::string(kClasses) + "a.z = 5\n");
    const Value a = p.global("a"), b = p.global("b"), q = p.global("q");
    Text x = StringObject::make("x");  // another text than the class's key
    Text z = StringObject::make("z");
    struct Case {
        const Value* instance;
        const Text* key;
        Value expected;  // Empty: no such field
    };
    const Case cases[] = {
        {&b, &x, I(1)}, {&b, &x, I(1)}, {&q, &x, I(4)}, {&a, &x, I(1)}, {&b, &z, Value::empty()},
        {&a, &z, I(5)}, {&q, &z, Value::empty()},  {&a, &z, I(5)}, {&b, &z, Value::empty()},  {&q, &x, I(4)},
    };
    KeyHint hint;
    auto check = [&](const Case& c) {
        InstanceObject& i = inst(*c.instance);
        const FoundField f = i.find_field(**c.key, &hint);
        const Value got = f ? *f.value : Value::empty();
        EXPECT_TRUE(value_equals(got, c.expected))
            << (*c.key)->view() << " of " << i.class_name->view() << ": " << value_to_string(got);
        EXPECT_EQ(f.is_public, bool(f));  // every field asked for is public
    };
    for (const Case& c : cases) check(c);
    check(Case{&a, &z, I(5)});
    // The hint holds a's own layout now: a field added to a goes to a new
    // layout, never into the one the hint remembers.
    const FieldLayout* remembered = inst(a).layout.get();
    EXPECT_EQ(hint.layout.get(), remembered);
    inst(a).add_field(StringObject::make("v"), I(8), true);
    EXPECT_NE(inst(a).layout.get(), remembered);
    EXPECT_EQ(remembered->fields.size(), 3u);
    Text v = StringObject::make("v");
    for (const Case& c : {Case{&a, &z, I(5)}, Case{&a, &v, I(8)}, Case{&a, &x, I(1)}, Case{&b, &v, Value::empty()}})
        check(c);
    // A private field: the flag comes with the hit.
    Text y = StringObject::make("y");
    for (int round = 0; round < 2; ++round) {
        const FoundField f = inst(b).find_field(*y, &hint);
        ASSERT_TRUE(f);
        EXPECT_FALSE(f.is_public);
        EXPECT_EQ(f.value->as_int(), 2);
    }
}

TEST(FieldLayout, CopiesShareTheLayoutUntilOneGainsAField) {
    LoadedProgram p(std::string(kClasses) + "a.z = [1]\n");
    const Value a = p.global("a"), b = p.global("b");
    const Value a_copy = value_deep_copy(a), b_copy = value_deep_copy(b);
    EXPECT_EQ(inst(a_copy).layout.get(), inst(a).layout.get());
    EXPECT_EQ(inst(b_copy).layout.get(), inst(b).layout.get());
    EXPECT_NE(field_of(a_copy, "z").identity(), field_of(a, "z").identity());
    EXPECT_EQ(value_to_json(a_copy), value_to_json(a));

    inst(a_copy).add_field(StringObject::make("k"), I(9), true);
    EXPECT_NE(inst(a_copy).layout.get(), inst(a).layout.get());
    EXPECT_TRUE(field_of(a, "k").is_empty());
    EXPECT_EQ(inst(a).field_count(), 3u);
    EXPECT_EQ(value_to_json(a_copy), R"({"x":1,"m":"fn","z":[1],"k":9})");
    EXPECT_EQ(value_to_json(a), R"({"x":1,"m":"fn","z":[1]})");

    // Instances are equal by identity only, whatever their layouts.
    EXPECT_FALSE(value_equals(a, a_copy));
    EXPECT_FALSE(value_equals(b, b_copy));
    EXPECT_TRUE(value_equals(a_copy, a_copy));
}

}  // namespace
}  // namespace qv
