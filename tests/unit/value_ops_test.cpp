/*
 * Pins down what the operators, conversions, number parsers and base64 routines return, down to
 * the exact error wording. Most tests are tables: each row holds operands and an expected result,
 * and one loop runs the function under test over the rows. Functions that can fail return a
 * Result, and the operator tables pass it to expect_outcome, which compares either the kind and
 * display text or the error message. Kind and text are both needed, because Int 2 and Float 2
 * print alike. The strict conversions report errors, while the lossy ones fall back to zero, so
 * the same input may appear in both with different expectations.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lang/value.h"

namespace qv {
namespace {

Value I(std::int64_t v) { return Value::integer(v); }
Value F(double v) { return Value::number(v); }
Value B(bool v) { return Value::boolean(v); }
Value S(std::string_view v) { return Value::string(v); }
Value N() { return Value::null(); }
Value E() { return Value::empty(); }
Value A(std::vector<Value> v) { return value_array_from(std::move(v)); }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

using BinaryOp = Result<Value> (*)(const Value&, const Value&);

// The expected outcome: a kind and display text, or an error message.
struct Outcome {
    ValueKind kind;
    std::string text;
    // When set, text holds the expected message and kind is ignored, which is why Err can fill in
    // Null.
    bool error = false;
};
Outcome Ok(ValueKind k, std::string t) { return {k, std::move(t), false}; }
Outcome Err(std::string m) { return {ValueKind::Null, std::move(m), true}; }

// A failed ASSERT returns from this helper only, so the caller's loop goes on to its next row. The
// asserts also guard the lines after them: error() is read only on a failed result and value()
// only on a good one.
void expect_outcome(const Result<Value>& r, const Outcome& want, const std::string& label) {
    if (want.error) {
        ASSERT_FALSE(r.ok()) << label << " gave " << value_to_string(r.value());
        EXPECT_EQ(r.error(), want.text) << label;
    } else {
        ASSERT_TRUE(r.ok()) << label << " failed: " << r.error();
        EXPECT_EQ(r.value().kind(), want.kind) << label;
        EXPECT_EQ(value_to_string(r.value()), want.text) << label;
    }
}

// Addition picks its path from both operands. Text on either side concatenates display forms, so
// "5" + 2 is "52" and null + "x" is "nullx". Otherwise a float on either side makes the sum a
// Float, and the remaining cases use integers, with true counting as 1. Subtraction has no text
// path, so "5" - 2 is an error.
TEST(ValueOps, ArithmeticFollowsOperandKindsAndReportsFirstFailure) {
    struct Case {
        const char* label;
        BinaryOp op;
        Value a, b;
        Outcome want;
    };
    // The suffix shows which path rejected the operand: null + 1 fails as an integer, null + 1.5
    // as a number. When both operands are bad, the left one is named, as in [] - "x".
    const std::string not_int = " cannot be used as an integer for this operation";
    const std::string not_num = " cannot be used as a number";
    // Integer results wrap in 64 bits: max * 2 is 2^64 - 2, which reads as -2. Division gives a
    // Float even for 6 / 3. A zero divisor is reported before the left operand is converted, so
    // "x" / 0 says "division by zero" while "x" / 1 complains about "x". A remainder takes the
    // sign of the left operand: 7 % -2 is 1 and -7 % 2 is -1. The min % -1 row matters because the
    // plain C++ expression overflows, which is undefined behaviour.
    const Case cases[] = {
        {"text 5 + 2", value_add, S("5"), I(2), Ok(ValueKind::String, "52")},
        {"text a + 1", value_add, S("a"), I(1), Ok(ValueKind::String, "a1")},
        {"text + text", value_add, S("ab"), S("cd"), Ok(ValueKind::String, "abcd")},
        {"empty text + empty text", value_add, S(""), S(""), Ok(ValueKind::String, "")},
        {"text + empty text", value_add, S("ab"), S(""), Ok(ValueKind::String, "ab")},
        {"texts with NUL bytes", value_add, S(std::string_view("a\0", 2)), S(std::string_view("\0b", 2)),
         Ok(ValueKind::String, std::string("a\0\0b", 4))},
        {"array + text", value_add, A({I(1), I(2)}), S("x"), Ok(ValueKind::String, "[1,2]x")},
        {"null + text", value_add, N(), S("x"), Ok(ValueKind::String, "nullx")},
        {"true + true", value_add, B(true), B(true), Ok(ValueKind::Int, "2")},
        {"1 + 2.5", value_add, I(1), F(2.5), Ok(ValueKind::Float, "3.5")},
        {"max + 1 wraps", value_add, I(kMax), I(1), Ok(ValueKind::Int, std::to_string(kMin))},
        {"null + 1", value_add, N(), I(1), Err("value `null`" + not_int)},
        {"null + 1.5", value_add, N(), F(1.5), Err("value `null`" + not_num)},
        {"1 + empty", value_add, I(1), E(), Err("value ``" + not_int)},
        {"text 5 - 2", value_sub, S("5"), I(2), Err("value `5`" + not_int)},
        {"1.5 - 1", value_sub, F(1.5), I(1), Ok(ValueKind::Float, "0.5")},
        {"min - 1 wraps", value_sub, I(kMin), I(1), Ok(ValueKind::Int, std::to_string(kMax))},
        {"left fails first", value_sub, A({}), S("x"), Err("value `[]`" + not_int)},
        {"2 * 3", value_mul, I(2), I(3), Ok(ValueKind::Int, "6")},
        {"max * 2 wraps", value_mul, I(kMax), I(2), Ok(ValueKind::Int, "-2")},
        {"true * 2.5", value_mul, B(true), F(2.5), Ok(ValueKind::Float, "2.5")},
        {"7 / 2", value_div, I(7), I(2), Ok(ValueKind::Float, "3.5")},
        {"6 / 3 is a float", value_div, I(6), I(3), Ok(ValueKind::Float, "2")},
        {"text / 0", value_div, S("x"), I(0), Err("division by zero")},
        {"1 / -0.0", value_div, I(1), F(-0.0), Err("division by zero")},
        {"1 / null", value_div, I(1), N(), Err("value `null`" + not_num)},
        {"text / 1", value_div, S("x"), I(1), Err("value `x`" + not_num)},
        {"7 % -2", value_mod, I(7), I(-2), Ok(ValueKind::Int, "1")},
        {"-7 % 2", value_mod, I(-7), I(2), Ok(ValueKind::Int, "-1")},
        {"min % -1", value_mod, I(kMin), I(-1), Ok(ValueKind::Int, "0")},
        {"7.5 % 2", value_mod, F(7.5), I(2), Ok(ValueKind::Float, "1.5")},
        {"-7.5 % 2", value_mod, F(-7.5), I(2), Ok(ValueKind::Float, "-1.5")},
        {"5 % 0", value_mod, I(5), I(0), Err("modulo by zero")},
        {"text % 0", value_mod, S("x"), I(0), Err("modulo by zero")},
        {"5 % 0.0", value_mod, I(5), F(0.0), Err("modulo by zero")},
        {"5 % false", value_mod, I(5), B(false), Err("modulo by zero")},
        {"text % 2", value_mod, S("x"), I(2), Err("value `x`" + not_int)},
    };
    for (const auto& c : cases) expect_outcome(c.op(c.a, c.b), c.want, c.label);
}

TEST(ValueOps, IntegerBitOperations) {
    struct Case {
        Value a, b;
        const char* op;
        Outcome want;
    };
    // Shift counts use their low six bits: 64 acts as 0, 65 as 1 and -1 as 63, so 1 << -1 sets
    // only the sign bit and gives min. Right shifts keep the sign, hence -8 >> 1 is -4. Floats are
    // truncated first, so 7.9 & true is 7 & 1. Text is refused even when it spells an integer.
    const Case cases[] = {
        {I(1), I(64), "<<", Ok(ValueKind::Int, "1")},
        {I(1), I(65), "<<", Ok(ValueKind::Int, "2")},
        {I(1), I(-1), "<<", Ok(ValueKind::Int, std::to_string(kMin))},
        {I(-8), I(1), ">>", Ok(ValueKind::Int, "-4")},
        {I(kMin), I(63), ">>", Ok(ValueKind::Int, "-1")},
        {I(6), I(3), "&", Ok(ValueKind::Int, "2")},
        {I(6), I(3), "|", Ok(ValueKind::Int, "7")},
        {I(6), I(3), "^", Ok(ValueKind::Int, "5")},
        {F(7.9), B(true), "&", Ok(ValueKind::Int, "1")},
        {S("1"), I(1), "&", Err("value `1` cannot be used as an integer for this operation")},
        {I(1), N(), "|", Err("value `null` cannot be used as an integer for this operation")},
    };
    for (const auto& c : cases) expect_outcome(value_int_bitop(c.a, c.b, c.op), c.want, c.op);
}

TEST(ValueOps, OrderingComparesNumbersOnly) {
    struct Case {
        Value a, b;
        const char* op;
        Outcome want;
    };
    // Text is converted to a number, with surrounding blanks ignored and empty text read as 0, so
    // "10" < 9 is false by value. There is no alphabetical fallback: "abc" < "abd" fails and names
    // the left operand. NaN makes every comparison here false, even >= with itself. Null is an
    // error and not 0.
    const Case cases[] = {
        {I(1), I(2), "<", Ok(ValueKind::Bool, "true")},
        {I(2), I(2), "<=", Ok(ValueKind::Bool, "true")},
        {F(2.5), I(2), ">", Ok(ValueKind::Bool, "true")},
        {I(2), F(2.5), ">=", Ok(ValueKind::Bool, "false")},
        {S("10"), I(9), "<", Ok(ValueKind::Bool, "false")},
        {S(" 5 "), I(4), ">", Ok(ValueKind::Bool, "true")},
        {S(""), I(0), "<=", Ok(ValueKind::Bool, "true")},
        {B(true), I(0), ">", Ok(ValueKind::Bool, "true")},
        {F(kNaN), I(1), "<", Ok(ValueKind::Bool, "false")},
        {F(kNaN), F(kNaN), ">=", Ok(ValueKind::Bool, "false")},
        {S("abc"), S("abd"), "<", Err("value `abc` cannot be used as a number")},
        {I(1), S("abd"), "<", Err("value `abd` cannot be used as a number")},
        {N(), I(1), "<", Err("value `null` cannot be used as a number")},
        {A({I(1)}), I(1), "<", Err("value `[1]` cannot be used as a number")},
    };
    for (const auto& c : cases) expect_outcome(value_compare_op(c.a, c.b, c.op), c.want, c.op);
}

TEST(ValueOps, LooseEquality) {
    // Kept in a variable so that one row can compare the array with itself. Arrays are equal by
    // identity, which is why two separate empty arrays are not.
    Value arr = A({I(1)});
    struct Case {
        Value a, b;
        bool equal;
    };
    // Operands of different kinds meet as numbers, so "1" equals 1 and blank text equals 0, but
    // two texts compare as text and "1" differs from "1.0". Null equals neither 0 nor Empty.
    // Integers also compare as doubles: 2^53 + 1 rounds to 2^53, so those two count as equal.
    const Case cases[] = {
        {I(1), F(1.0), true},
        {I(1), S("1"), true},
        {S(""), I(0), true},
        {S("  "), I(0), true},
        {S("\xC2\xA0"), I(0), true},  // no-break space is white space
        {B(true), I(1), true},
        {B(true), S("1"), true},
        {B(true), B(false), false},
        {S("1"), S("1.0"), false},
        {S("a"), S("a"), true},
        {N(), I(0), false},
        {N(), E(), false},
        {N(), N(), true},
        {E(), E(), true},
        {arr, I(1), false},
        {arr, arr, true},
        {A({}), A({}), false},
        {I(9007199254740993), I(9007199254740992), true},
        {F(kNaN), F(kNaN), false},
        {S("nan"), S("nan"), true},  // same text, before any number test
        {S("nan"), F(kNaN), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(value_equals(c.a, c.b), c.equal) << value_to_string(c.a) << " == " << value_to_string(c.b);
}

TEST(ValueOps, Truthiness) {
    auto inst = make_ref<InstanceObject>();
    Value empty_instance = Value::instance(inst);
    auto full = make_ref<InstanceObject>();
    // The field's value is 0, itself falsy, so the instance can be truthy only because it has a
    // field.
    full->add_field(StringObject::make("x"), I(0), false);
    struct Case {
        Value v;
        bool truthy;
    };
    // Containers, text and bytes go by length and not by content: "0", a single zero byte and an
    // array holding null are all truthy. NaN is truthy too, as it is not equal to zero.
    const Case cases[] = {
        {N(), false},        {E(), false},        {I(0), false},          {I(-1), true},
        {F(0.0), false},     {F(-0.0), false},    {F(kNaN), true},        {B(false), false},
        {S(""), false},      {S("0"), true},      {value_bytes_from({}), false},
        {value_bytes_from({0}), true},            {A({}), false},         {A({N()}), true},
        {Value::new_object(), false},             {empty_instance, false}, {Value::instance(full), true},
        {Value::local_function(0), true},         {Value::module(ValueKind::Math), true},
    };
    for (const auto& c : cases) EXPECT_EQ(value_truthy(c.v), c.truthy) << value_kind_name(c.v.kind());
}

TEST(ValueOps, StrictAndLenientConversions) {
    // Out-of-range floats saturate: 1e19 exceeds the int64 maximum of about 9.22e18. NaN becomes
    // 0, and fractions are cut toward zero, so -2.7 gives -2.
    EXPECT_EQ(value_to_int(F(1e19)).value(), kMax);
    EXPECT_EQ(value_to_int(F(-1e19)).value(), kMin);
    EXPECT_EQ(value_to_int(F(kNaN)).value(), 0);
    EXPECT_EQ(value_to_int(F(-2.7)).value(), -2);
    EXPECT_EQ(value_to_int(B(true)).value(), 1);
    // The strict conversions refuse text outright, even when it is a well-formed number.
    EXPECT_FALSE(value_to_int(S("1")).ok());
    EXPECT_FALSE(value_to_float(S("1.5")).ok());
    EXPECT_EQ(value_to_float(E()).error(), "value `` cannot be used as a number");

    struct IntCase {
        Value v;
        std::int64_t want;
    };
    // The whole text must be an integer, or the result is 0: "1.5" does not become 1, and a
    // leading blank is not skipped. Text that is too large also gives 0, unlike a float infinity,
    // which saturates at max. The minimum must parse although its magnitude is one above max.
    const IntCase ints[] = {
        {S("12"), 12}, {S("+7"), 7},   {S("-7"), -7},        {S(" 12"), 0},     {S("1.5"), 0},
        {S("-"), 0},   {S("+-1"), 0},  {S("99999999999999999999"), 0},       {S("-9223372036854775808"), kMin},
        {F(2.9), 2},   {F(kInf), kMax}, {B(true), 1},        {N(), 0},          {A({I(5)}), 0},
    };
    for (const auto& c : ints) EXPECT_EQ(value_to_int_lossy(c.v), c.want) << value_to_string(c.v);

    struct FloatCase {
        Value v;
        double want;
    };
    const FloatCase floats[] = {
        {S("1e3"), 1000}, {S(".5"), 0.5}, {S("1."), 1}, {S("abc"), 0}, {S(" 1"), 0},
        {S("-Infinity"), -kInf}, {I(3), 3}, {B(false), 0}, {N(), 0},
    };
    for (const auto& c : floats) EXPECT_EQ(value_to_float_lossy(c.v), c.want) << value_to_string(c.v);
    // Checked apart from the table, since NaN never equals itself and EXPECT_EQ would fail on a
    // correct result.
    EXPECT_TRUE(std::isnan(value_to_float_lossy(S("NaN"))));
}

TEST(ValueOps, NumberSyntax) {
    struct Case {
        const char* text;
        std::optional<double> want;
    };
    // The whole text must match: an optional sign, at least one digit on either side of the point,
    // and at least one digit after any "e". Spaces, underscores and hex are refused. Magnitude is
    // no reason to refuse: 1e400 becomes infinity and 1e-400 becomes 0. A zero mantissa stays 0
    // under a huge exponent.
    const Case cases[] = {
        {"1", 1.0},          {"-1.5", -1.5},      {"+.5e-2", 0.005},   {"1.", 1.0},
        {"1E3", 1000.0},     {"1e+3", 1000.0},    {"inf", kInf},       {"INFINITY", kInf},
        {"-inf", -kInf},     {"1e400", kInf},     {"-1e400", -kInf},   {"1e-400", 0.0},
        {"0.000e999999", 0.0}, {"", std::nullopt}, {".", std::nullopt}, {"e5", std::nullopt},
        {"1e", std::nullopt}, {"1e+", std::nullopt}, {"0x10", std::nullopt}, {" 1", std::nullopt},
        {"1 ", std::nullopt}, {"1_000", std::nullopt}, {"infinit", std::nullopt}, {"--1", std::nullopt},
        {"1.2.3", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_float_text(c.text), c.want) << c.text;
    EXPECT_TRUE(std::isnan(*parse_float_text("nAn")));
    // The sign bit has to be tested directly, because -0.0 == 0.0 would hide a lost sign.
    EXPECT_TRUE(std::signbit(*parse_float_text("-0")));

    EXPECT_EQ(parse_integer_text("9223372036854775807"), kMax);
    // One past the maximum yields no value, neither wrapping nor saturating, so a caller can tell
    // overflow from a real result.
    EXPECT_EQ(parse_integer_text("9223372036854775808"), std::nullopt);
    EXPECT_EQ(parse_integer_text("+"), std::nullopt);
    EXPECT_EQ(parse_integer_text("1e3"), std::nullopt);
}

TEST(ValueOps, GlobalNumberConversion) {
    struct Case {
        Value v;
        ValueKind kind;
        std::string text;
    };
    // Failure gives null here and not an error or 0. Text in integer form stays an Int, while an
    // exponent makes a Float, so "1e2" is Float 100. Null and Empty give null, whereas true
    // becomes Int 1.
    const Case cases[] = {
        {S("12"), ValueKind::Int, "12"},     {S("1.5"), ValueKind::Float, "1.5"},
        {S(" 12"), ValueKind::Null, "null"}, {S("1e2"), ValueKind::Float, "100"},
        {S("abc"), ValueKind::Null, "null"}, {B(true), ValueKind::Int, "1"},
        {F(3.5), ValueKind::Float, "3.5"},   {I(-4), ValueKind::Int, "-4"},
        {N(), ValueKind::Null, "null"},      {E(), ValueKind::Null, "null"},
        {A({}), ValueKind::Null, "null"},
    };
    for (const auto& c : cases) {
        Value r = value_to_number(c.v);
        EXPECT_EQ(r.kind(), c.kind) << value_to_string(c.v);
        EXPECT_EQ(value_to_string(r), c.text);
    }
}

TEST(ValueOps, LogicalOperatorsPickAnOperand) {
    // The result is one of the operands, not a Bool: 0 and "b" gives 0, while 1 and "b" gives "b".
    EXPECT_EQ(value_and(I(0), S("b")).as_int(), 0);
    EXPECT_EQ(value_and(I(1), S("b")).text(), "b");
    EXPECT_EQ(value_or(I(0), S("b")).text(), "b");
    EXPECT_EQ(value_or(I(2), S("b")).as_int(), 2);
    EXPECT_EQ(value_coalesce(E(), I(5)).as_int(), 5);
    EXPECT_EQ(value_coalesce(N(), I(5)).as_int(), 5);
    // Coalescing skips only null and Empty. False is falsy but present, so it is kept and the 5 is
    // not used.
    EXPECT_EQ(value_coalesce(B(false), I(5)).kind(), ValueKind::Bool);
    EXPECT_EQ(unsupported_binary_operator_message("Power"), "The VM does not support the binary operator Power");
}

TEST(ValueOps, Base64Variants) {
    // Named variables are needed because the mode is passed by pointer, with nullptr meaning that
    // no mode was given. An unlisted mode such as 9 falls back to Standard, and the text "2"
    // selects the same variant as the integer.
    const Value one = I(1), two = I(2), three = I(3), nine = I(9), text_two = S("2");
    EXPECT_EQ(base64_engine_for_mode(nullptr), Base64Variant::Standard);
    EXPECT_EQ(base64_engine_for_mode(&one), Base64Variant::StandardNoPad);
    EXPECT_EQ(base64_engine_for_mode(&two), Base64Variant::UrlSafe);
    EXPECT_EQ(base64_engine_for_mode(&three), Base64Variant::UrlSafeNoPad);
    EXPECT_EQ(base64_engine_for_mode(&nine), Base64Variant::Standard);
    EXPECT_EQ(base64_engine_for_mode(&text_two), Base64Variant::UrlSafe);

    // These bytes split into the six-bit groups 62, 63 and 60. The first two are where the
    // alphabets differ, giving "+/8" in the standard one and "-_8" in the URL one.
    const std::string fb("\xfb\xff", 2);
    // The explicit length is required: built from a plain C string, the input would stop at its
    // leading zero byte.
    EXPECT_EQ(base64_encode(std::string("\0\1", 2), Base64Variant::Standard), "AAE=");
    EXPECT_EQ(base64_encode(std::string("\0\1", 2), Base64Variant::StandardNoPad), "AAE");
    EXPECT_EQ(base64_encode(fb, Base64Variant::Standard), "+/8=");
    EXPECT_EQ(base64_encode(fb, Base64Variant::UrlSafe), "-_8=");
    EXPECT_EQ(base64_encode(fb, Base64Variant::UrlSafeNoPad), "-_8");
    EXPECT_EQ(base64_encode("", Base64Variant::Standard), "");
    EXPECT_EQ(base64_encode("abc", Base64Variant::Standard), "YWJj");

    struct Case {
        const char* text;
        Base64Variant variant;
        std::optional<std::string> bytes;
        std::string error;
    };
    // Padding is strict both ways: missing where the variant needs it or present where it does
    // not, it is an error. In "AAF=" the last symbol is 5, binary 000101, and its low two bits lie
    // beyond the second byte. They must be zero, so it is refused, while "AAE=" passes. A lone "A"
    // carries six bits, too few for a byte. Symbols are reported by character code and zero-based
    // offset.
    const Case cases[] = {
        {"AAE=", Base64Variant::Standard, std::string("\0\1", 2), ""},
        {"AAE", Base64Variant::StandardNoPad, std::string("\0\1", 2), ""},
        {"-_8=", Base64Variant::UrlSafe, fb, ""},
        {"YWJj", Base64Variant::Standard, std::string("abc"), ""},
        {"", Base64Variant::Standard, std::string(), ""},
        {"AAE", Base64Variant::Standard, std::nullopt, "Invalid padding"},
        {"AAE=", Base64Variant::StandardNoPad, std::nullopt, "Invalid padding"},
        {"AAF=", Base64Variant::Standard, std::nullopt, "Invalid last symbol 70, offset 2."},
        {"A", Base64Variant::StandardNoPad, std::nullopt, "Invalid input length: 1"},
        {"AA*A", Base64Variant::Standard, std::nullopt, "Invalid symbol 42, offset 2."},
        {"+/8=", Base64Variant::UrlSafe, std::nullopt, "Invalid symbol 43, offset 0."},
    };
    for (const auto& c : cases) {
        auto r = base64_decode(c.text, c.variant);
        // Tests whether bytes were expected, not whether they are non-empty: "" must decode
        // successfully to an empty string.
        if (c.bytes) {
            ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
            EXPECT_EQ(r.value(), *c.bytes) << c.text;
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
}

}  // namespace
}  // namespace qv
