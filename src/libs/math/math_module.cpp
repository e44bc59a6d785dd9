// The Math functions: lenient numeric arguments, 64-bit floating point, and
// integral results as Int (value_from_f64); `random` alone stays a Float.
#include "libs/math/math_module.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "libs/math/math_members.h"
#include "lang/value_from_f64.h"
#include "vm/builtins.h"
#include "vm/calls_methods.h"
#include "vm/registry.h"

namespace qv {
namespace {

// One call's method name and arguments; numeric argument n counts from 1.
struct MathArgs {
    std::string_view name;
    // A reference, so a MathArgs must not outlive the call whose arguments it holds.
    const std::vector<Value>& values;

    // Only a missing argument is an error here; one of the wrong kind is converted by
    // value_to_float_lossy. With two values, number(3) fails and names argument 3.
    Result<double> number(std::size_t n) const {
        if (n > values.size())
            return fail("Math." + std::string(name) + "() is missing numeric argument " + std::to_string(n));
        return value_to_float_lossy(values[n - 1]);
    }

    template <class F>
    Result<Value> unary(F f) const {
        // `f` runs only when the argument is there. Arguments beyond those a method reads are
        // ignored.
        auto x = number(1);
        if (!x) return fail(std::move(x).error());
        return value_from_f64(f(*x));
    }

    template <class F>
    Result<Value> binary(F f) const {
        // Read in order, so a call without arguments reports number 1 as missing, not 2.
        auto x = number(1);
        if (!x) return fail(std::move(x).error());
        auto y = number(2);
        if (!y) return fail(std::move(y).error());
        return value_from_f64(f(*x, *y));
    }
};

using MathFn = Result<Value> (*)(const MathArgs&);

Result<Value> math_random(const MathArgs&) {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before the epoch gives a negative count, which becomes 0 instead of wrapping to
    // a huge unsigned value. No state is kept between calls, so two calls that read the same
    // nanosecond count return the same number.
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return Value::number(math_random_from_clock(nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos)));
}

Result<Value> math_abs(const MathArgs& a) { return a.unary([](double x) { return std::fabs(x); }); }
Result<Value> math_pow(const MathArgs& a) { return a.binary([](double x, double y) { return std::pow(x, y); }); }
Result<Value> math_sqrt(const MathArgs& a) { return a.unary([](double x) { return std::sqrt(x); }); }
// glibc's cbrt can miss by one unit in the last place (27 gives
// 3.0000000000000004); a perfect cube gets its exact root.
double exact_cbrt(double x) {
    // For 27 the rounded root 3 cubes back to 27 and is returned; for 2 it is 1, whose cube is not
    // 2, so the library's 1.2599... stays. NaN fails the comparison and comes back as NaN.
    const double r = std::cbrt(x);
    const double n = std::round(r);
    return n * n * n == x ? n : r;
}
Result<Value> math_cbrt(const MathArgs& a) { return a.unary(exact_cbrt); }
Result<Value> math_hypot(const MathArgs& a) { return a.binary([](double x, double y) { return std::hypot(x, y); }); }
Result<Value> math_exp(const MathArgs& a) { return a.unary([](double x) { return std::exp(x); }); }
Result<Value> math_exp2(const MathArgs& a) { return a.unary([](double x) { return std::exp2(x); }); }
Result<Value> math_expm1(const MathArgs& a) { return a.unary([](double x) { return std::expm1(x); }); }
Result<Value> math_ln(const MathArgs& a) { return a.unary([](double x) { return std::log(x); }); }
// The base is required: Math.log(8) fails for want of argument 2, while Math.log(8, 2) divides ln
// 8 by ln 2, about 3. The natural logarithm alone is `ln`. A base of 1 divides by zero.
Result<Value> math_log(const MathArgs& a) {
    return a.binary([](double x, double base) { return std::log(x) / std::log(base); });
}
Result<Value> math_log10(const MathArgs& a) { return a.unary([](double x) { return std::log10(x); }); }
Result<Value> math_log2(const MathArgs& a) { return a.unary([](double x) { return std::log2(x); }); }
Result<Value> math_log1p(const MathArgs& a) { return a.unary([](double x) { return std::log1p(x); }); }
Result<Value> math_sin(const MathArgs& a) { return a.unary([](double x) { return std::sin(x); }); }
Result<Value> math_cos(const MathArgs& a) { return a.unary([](double x) { return std::cos(x); }); }
Result<Value> math_tan(const MathArgs& a) { return a.unary([](double x) { return std::tan(x); }); }
Result<Value> math_asin(const MathArgs& a) { return a.unary([](double x) { return std::asin(x); }); }
Result<Value> math_acos(const MathArgs& a) { return a.unary([](double x) { return std::acos(x); }); }
Result<Value> math_atan(const MathArgs& a) { return a.unary([](double x) { return std::atan(x); }); }
// Takes y before x, as std::atan2 does: (1, 0) gives a quarter turn, about 1.5708.
Result<Value> math_atan2(const MathArgs& a) { return a.binary([](double y, double x) { return std::atan2(y, x); }); }
Result<Value> math_sinh(const MathArgs& a) { return a.unary([](double x) { return std::sinh(x); }); }
Result<Value> math_cosh(const MathArgs& a) { return a.unary([](double x) { return std::cosh(x); }); }
Result<Value> math_tanh(const MathArgs& a) { return a.unary([](double x) { return std::tanh(x); }); }
Result<Value> math_asinh(const MathArgs& a) { return a.unary([](double x) { return std::asinh(x); }); }
Result<Value> math_acosh(const MathArgs& a) { return a.unary([](double x) { return std::acosh(x); }); }
// Half of log1p(2x / (1 - x)): scripts see exactly these bits, which
// std::atanh does not always give.
Result<Value> math_atanh(const MathArgs& a) {
    // At 1 the division gives infinity and so does the result; at -1 log1p receives -1 and gives
    // minus infinity. Beyond these, as with 2, log1p receives a value below -1 and the result is
    // NaN.
    return a.unary([](double x) { return 0.5 * std::log1p(2 * x / (1 - x)); });
}
// std::round rounds halves away from zero.
Result<Value> math_round(const MathArgs& a) { return a.unary([](double x) { return std::round(x); }); }
// The three differ on negative input: for -1.5 ceil and trunc give -1, floor gives -2.
Result<Value> math_ceil(const MathArgs& a) { return a.unary([](double x) { return std::ceil(x); }); }
Result<Value> math_floor(const MathArgs& a) { return a.unary([](double x) { return std::floor(x); }); }
Result<Value> math_trunc(const MathArgs& a) { return a.unary([](double x) { return std::trunc(x); }); }
// Degrees to radians: 180 gives about 3.14159. math_deg goes the other way.
Result<Value> math_rad(const MathArgs& a) { return a.unary([](double x) { return x * 0.017453292519943295; }); }
Result<Value> math_deg(const MathArgs& a) { return a.unary([](double x) { return x * 57.29577951308232; }); }
// 0 for 0, -0 and NaN.
Result<Value> math_sign(const MathArgs& a) {
    return a.unary([](double x) { return x > 0 ? 1.0 : x < 0 ? -1.0 : 0.0; });
}

Result<Value> math_clamp(const MathArgs& a) {
    auto x = a.number(1);
    if (!x) return fail(std::move(x).error());
    auto lo = a.number(2);
    if (!lo) return fail(std::move(lo).error());
    auto hi = a.number(3);
    if (!hi) return fail(std::move(hi).error());
    // Tested before `x` is compared, since crossed bounds have no answer. A NaN bound passes this
    // test and then limits nothing, because each comparison with it is false. With bounds 0 and
    // 10, 12 gives 10.
    if (*lo > *hi) return fail("Math.clamp(): minimum cannot be greater than maximum");
    // A NaN x passes both tests and comes back as NaN.
    return value_from_f64(*x < *lo ? *lo : *hi < *x ? *hi : *x);
}

// min and max skip NaN arguments; all NaN gives the start value.
template <bool Smallest>
Result<Value> extremum(const MathArgs& a) {
    if (a.values.empty())
        return fail("Math." + std::string(a.name) + "() requires at least 1 numeric argument");
    // Starts at the infinity that any finite number beats, so the first one replaces it. If all
    // arguments are NaN, min returns infinity and max minus infinity.
    double best = Smallest ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    for (const Value& v : a.values) {
        const double x = value_to_float_lossy(v);
        if (std::isnan(x)) continue;
        if (Smallest ? x < best : x > best) best = x;
    }
    return value_from_f64(best);
}
Result<Value> math_min(const MathArgs& a) { return extremum<true>(a); }
Result<Value> math_max(const MathArgs& a) { return extremum<false>(a); }

// Pairs a script-visible name with its function. The names come from string literals, so the views
// stay valid for the whole run.
struct MathEntry {
    std::string_view name;
    MathFn fn;
};

// Answers the constants only, matched by exact case; an empty result tells the caller that the
// name is none of them. They are made with Value::number directly, without value_from_f64.
std::optional<Result<Value>> read_math_member(const Vm&, const Value&, std::string_view name, bool) {
    if (name == "E") return Value::number(std::numbers::e);
    if (name == "LN2") return Value::number(std::numbers::ln2);
    if (name == "LN10") return Value::number(std::numbers::ln10);
    if (name == "LOG2E") return Value::number(std::numbers::log2e);
    if (name == "LOG10E") return Value::number(std::numbers::log10e);
    if (name == "PI") return Value::number(std::numbers::pi);
    if (name == "SQRT1_2") return Value::number(0.70710678118654752440);
    if (name == "SQRT2") return Value::number(std::numbers::sqrt2);
    if (name == "TAU") return Value::number(2 * std::numbers::pi);
    return std::nullopt;
}

// X(abs) becomes MathEntry{"abs", &math_abs}, so a name added to the list needs a function with
// the prefix math_ declared above, or the table does not compile.
#define QV_MATH_ENTRY(name) MathEntry{#name, &math_##name},
constexpr MathEntry kMathTable[] = {QV_MATH_METHODS(QV_MATH_ENTRY)};
#undef QV_MATH_ENTRY

}  // namespace

double math_random_from_clock(std::uint64_t nanos) noexcept {
    // The shift leaves the upper 53 bits, as many as a double holds exactly, and the factor 2^-53
    // scales them into [0, 1): the largest, 2^53 - 1, still ends below 1. The same `nanos` gives
    // the same result.
    return static_cast<double>(splitmix64_first(nanos) >> 11) * 0x1p-53;
}

Result<Value> math_call(std::string_view name, const std::vector<Value>& args) {
    // Searched from front to back, so names early in the list are found with fewer comparisons.
    for (const MathEntry& entry : kMathTable)
        if (entry.name == name) return entry.fn(MathArgs{name, args});
    return fail("Math has no method `" + std::string(name) + "`");
}

CallResult math_module_call(Vm& vm, const Chunk&, const Value&, std::string_view name, std::vector<Value>& args,
                            std::uint64_t pc) {
    return method_text_result(vm, math_call(name, args), pc);
}

}  // namespace qv

namespace qv {

void register_math(Registry& r) {
    KindEntry& math = r.add_kind(ValueKind::Math, "Math");
    math.read_member = read_math_member;
    // Every name gets the same handler, which receives the name at the call and finds the function
    // through math_call. Constants go through read_math_member instead.
    for (const MathEntry& entry : kMathTable) math.methods.push_back(MethodEntry{entry.name, math_module_call});
}

}  // namespace qv
