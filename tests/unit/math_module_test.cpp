// The Math module on inputs scripts cannot write directly (NaN, infinities,
// the 2^63 boundary), its clock-based random number, and its error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "libs/math/math_module.h"
#include "lang/value_from_f64.h"

namespace qv {
namespace {

// Compares the Math functions and the float-to-Value conversion with expected texts. The table
// rows go through shown(), which writes a value as its type name, a space and its display text,
// and a failed Result as "error: " and the message, so one string comparison covers kind, value
// and error text. The random test instead feeds fixed clock readings to the generator and compares
// doubles directly. The tests share no state.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The type name keeps Int 4 and Float 4 apart. Comparing text also makes NaN testable, since NaN
// never equals itself as a double.
std::string shown(const Value& v) { return std::string(value_type_name(v)) + " " + value_to_string(v); }

std::string shown(const Result<Value>& r) {
    if (!r) return "error: " + r.error();
    return shown(r.value());
}

TEST(ValueFromF64, IntegralFloatsInsideTheRangeBecomeInt) {
    struct Case {
        double in;
        const char* out;
    };
    // Int covers -2^63 up to but not including 2^63. Doubles just below 2^63 are 1024 apart, so
    // the largest one inside is 9223372036854774784.
    const Case cases[] = {
        {4.0, "Int 4"},
        {-0.0, "Int 0"},
        {0.5, "Float 0.5"},
        {-9223372036854775808.0, "Int -9223372036854775808"},  // -2^63 is inside
        {9223372036854775808.0, "Float 9223372036854776000"},  // 2^63 is not
        {9223372036854774784.0, "Int 9223372036854774784"},    // the largest double below 2^63
        {1e20, "Float 100000000000000000000"},
        {kInf, "Float inf"},
        {-kInf, "Float -inf"},
        {kNaN, "Float NaN"},
    };
    for (const Case& c : cases) EXPECT_EQ(shown(value_from_f64(c.in)), c.out) << c.in;
}

TEST(MathModule, NonFiniteArgumentsAndDomainErrors) {
    struct Case {
        const char* name;
        std::vector<Value> args;
        const char* out;
    };
    // NaN is skipped by min and max: with nothing else left they give +inf and -inf, while max(-3,
    // NaN, -5) gives -3. A result turns into an Int only when it is whole and in range, so
    // cbrt(27) has to come out as exactly 3, and pow(2, 63) stays a Float while pow(-2, 63) fits.
    const Case cases[] = {
        {"sqrt", {Value::integer(-1)}, "Float NaN"},
        {"ln", {Value::integer(0)}, "Float -inf"},
        {"log", {Value::integer(8), Value::integer(1)}, "Float inf"},
        {"abs", {Value::number(-kInf)}, "Float inf"},
        {"floor", {Value::number(kNaN)}, "Float NaN"},
        {"round", {Value::number(kInf)}, "Float inf"},
        {"sign", {Value::number(kNaN)}, "Int 0"},
        {"sign", {Value::number(-0.0)}, "Int 0"},
        {"sign", {Value::number(-kInf)}, "Int -1"},
        {"atanh", {Value::integer(1)}, "Float inf"},
        {"atanh", {Value::integer(-1)}, "Float -inf"},
        {"acosh", {Value::number(0.5)}, "Float NaN"},
        {"exp", {Value::integer(1000)}, "Float inf"},
        {"pow", {Value::integer(2), Value::integer(63)}, "Float 9223372036854776000"},
        {"pow", {Value::integer(-2), Value::integer(63)}, "Int -9223372036854775808"},
        {"cbrt", {Value::integer(27)}, "Int 3"},
        {"cbrt", {Value::integer(-8)}, "Int -2"},
        {"cbrt", {Value::integer(-27)}, "Int -3"},
        {"clamp", {Value::number(kNaN), Value::integer(1), Value::integer(2)}, "Float NaN"},
        {"clamp", {Value::number(kInf), Value::integer(1), Value::integer(2)}, "Int 2"},
        {"min", {Value::number(kNaN), Value::number(kNaN)}, "Float inf"},
        {"max", {Value::number(kNaN)}, "Float -inf"},
        {"min", {Value::number(kNaN), Value::integer(7), Value::number(-kInf)}, "Float -inf"},
        {"max", {Value::integer(-3), Value::number(kNaN), Value::integer(-5)}, "Int -3"},
        {"ceil", {Value::string("inf")}, "Float inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(shown(math_call(c.name, c.args)), c.out) << c.name;
}

TEST(MathModule, ErrorTexts) {
    struct Case {
        const char* name;
        std::vector<Value> args;
        const char* out;
    };
    // Missing arguments are numbered from 1, so clamp with two arguments reports number 3. Method
    // names are case-sensitive, and PI cannot be called as a method.
    const Case cases[] = {
        {"sqrt", {}, "error: Math.sqrt() is missing numeric argument 1"},
        {"atan2", {Value::integer(1)}, "error: Math.atan2() is missing numeric argument 2"},
        {"clamp", {Value::integer(1), Value::integer(2)}, "error: Math.clamp() is missing numeric argument 3"},
        {"clamp", {Value::integer(1), Value::integer(3), Value::integer(2)},
         "error: Math.clamp(): minimum cannot be greater than maximum"},
        {"max", {}, "error: Math.max() requires at least 1 numeric argument"},
        {"PI", {}, "error: Math has no method `PI`"},
        {"Sqrt", {Value::integer(4)}, "error: Math has no method `Sqrt`"},
        {"", {}, "error: Math has no method ``"},
    };
    for (const Case& c : cases) EXPECT_EQ(shown(math_call(c.name, c.args)), c.out) << c.name;
}

// Shifting right by 11 leaves 64 - 11 = 53 bits, which a double holds exactly. Scaling by 2^-53
// then gives at most 1 - 2^-53, so 1.0 is never reached.
TEST(MathModule, RandomIsTheTopBitsOfOneSplitMixStep) {
    // SplitMix64's first output for the state 0 is 0xE220A8397B1DCDAF.
    EXPECT_EQ(math_random_from_clock(0), static_cast<double>(0xE220A8397B1DCDAFull >> 11) * 0x1p-53);
    // The same clock reading gives the same number, and every number lies in [0, 1).
    for (std::uint64_t t : {1ull, 1'700'000'000'000'000'000ull, ~0ull}) {
        const double x = math_random_from_clock(t);
        EXPECT_EQ(x, math_random_from_clock(t));
        EXPECT_GE(x, 0.0);
        EXPECT_LT(x, 1.0);
    }
    // A drawn 0 stays a Float.
    auto r = math_call("random", {});
    // An ASSERT ends the test here on failure, before r is dereferenced without a value.
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->is_float());
}

}  // namespace
}  // namespace qv
