// Number methods on values no literal writes (NaN, infinities, huge digit
// counts), and the dispatcher's instance and class rows reached directly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lang/compiler.h"
#include "lang/lexer.h"
#include "lang/parser.h"
#include "vm/calls_methods.h"
#include "vm/vm.h"

#include "compile_support.h"

namespace qv {
namespace {

std::string shown(const CallResult& r) {
    if (!r) return "error: " + r.error().message;
    return std::string(value_type_name(r.value())) + " " + value_to_string(r.value());
}

TEST(NumberMethods, NonFiniteFloats) {
    Vm vm;
    Ref<Chunk> chunk = chunk_new();
    auto call = [&](double d, std::string_view name, std::vector<Value> args = {}) {
        return shown(vm.call_method(*chunk, Value::number(d), name, false, std::move(args), 0));
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(call(inf, "is_finite"), "Bool false");
    EXPECT_EQ(call(nan, "is_finite"), "Bool false");
    EXPECT_EQ(call(inf, "is_int"), "Bool false");
    EXPECT_EQ(call(nan, "is_int"), "Bool false");
    EXPECT_EQ(call(-0.0, "is_int"), "Bool true");
    EXPECT_EQ(call(nan, "to_fixed", {Value::integer(2)}), "String NaN");
    EXPECT_EQ(call(-inf, "to_fixed", {Value::integer(2)}), "String -inf");
    EXPECT_EQ(call(inf, "to_exponential"), "String inf");
    EXPECT_EQ(call(inf, "to_radix", {Value::integer(16)}), "String 7fffffffffffffff");  // saturated
    EXPECT_EQ(call(nan, "to_char"), "String " + std::string(1, '\0'));
    EXPECT_EQ(call(1e300, "to_exponential", {Value::integer(1)}), "String 1.0e300");
    EXPECT_EQ(call(-1e-300, "to_exponential", {Value::integer(0)}), "String -1e-300");
    EXPECT_EQ(call(1e21, "to_fixed"), "String 1000000000000000000000");
    EXPECT_EQ(call(1.005, "to_fixed", {Value::integer(2)}), "String 1.00");  // the double lies below 1.005
}

TEST(NumberMethods, FractionDigitsAreCapped) {
    Vm vm;
    Ref<Chunk> chunk = chunk_new();
    auto r = vm.call_method(*chunk, Value::integer(1), "to_fixed", false, {Value::integer(1'000'000)}, 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->text().size(), 2u + 65535u);
    r = vm.call_method(*chunk, Value::number(1.5), "to_exponential", false, {Value::integer(70000)}, 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->text().size(), 2u + 65535u + 2u);
    EXPECT_TRUE(r->text().starts_with("1.5000"));
    EXPECT_TRUE(r->text().ends_with("0e0"));
}

TEST(NumberMethods, UnknownNamesGiveEmpty) {
    Vm vm;
    Ref<Chunk> chunk = chunk_new();
    for (std::string_view name : {"frobnicate", "", "LEN", "to_fixed_", "is_nan"}) {
        EXPECT_EQ(shown(vm.call_method(*chunk, Value::integer(3), name, false, {}, 0)), "Empty ") << name;
        EXPECT_EQ(shown(vm.call_method(*chunk, Value::number(3.5), name, false, {}, 0)), "Empty ") << name;
    }
}

constexpr std::string_view kClasses = R"(
class Vault {
  pub amount: 2
  secret() { return this.amount * 10 }
  pub open() { return this.amount }
  hidden: 5
  pub new(x) { this.amount = x; return }
}
let v = Vault.new(3)
)";

struct Loaded : LoadedProgram {
    Loaded() : LoadedProgram(kClasses) {}
};

TEST(InstanceMethods, PrivacyAndFieldsThatAreNoMethods) {
    Loaded l;
    const Value v = l.global("v");
    ASSERT_TRUE(v.is_instance());
    auto call = [&](std::string_view name, bool through_this) {
        return shown(l.vm.call_method(*l.program, v, name, through_this, {}, 0));
    };
    EXPECT_EQ(call("open", false), "Int 3");
    EXPECT_EQ(call("secret", true), "Int 30");
    EXPECT_EQ(call("secret", false),
              "error: method `secret` is a private method of class `Vault` and can only be called through "
              "`this.secret` within the class");
    EXPECT_EQ(call("hidden", false), "Null null");  // private, but no function
    EXPECT_EQ(call("amount", false), "Null null");
    EXPECT_EQ(call("missing", false), "Null null");
}

TEST(ClassStaticCall, FallsBackToTheCallingChunk) {
    Loaded l;
    const Value klass = l.global("Vault");
    ASSERT_TRUE(klass.is_class());
    // The same record without its defining chunk: the calling chunk's
    // functions are used, and the new instance remembers that chunk.
    const ClassObject& defined = klass.as_class();
    auto bare = make_ref<ClassObject>(defined.name, defined.members);
    auto r = class_static_call(l.vm, *l.program, nullptr, bare->name, *bare, "new", {Value::integer(7)}, 0);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_TRUE(r->is_instance());
    EXPECT_EQ(r->as_instance().methods_chunk.get(), static_cast<HeapObject*>(l.program.get()));
    EXPECT_EQ(shown(l.vm.call_method(*l.program, *r, "open", false, {}, 0)), "Int 7");

    // A name that is no function member, or no member, gives the new instance.
    for (std::string_view name : {"amount", "nothing"}) {
        auto made = class_static_call(l.vm, *l.program, nullptr, bare->name, *bare, name, {}, 0);
        ASSERT_TRUE(made.ok());
        EXPECT_EQ(value_to_string(*made), R"({"amount":2,"open":"fn","new":"fn"})") << name;
    }
    // A given shared handle is used when the class has no defining chunk.
    Ref<Chunk> shared = l.program;
    auto via_shared = class_static_call(l.vm, *chunk_new(), &shared, bare->name, *bare, "open", {}, 0);
    ASSERT_TRUE(via_shared.ok());
    EXPECT_EQ(shown(via_shared), "Int 2");
}

}  // namespace
}  // namespace qv
