// `rand`: a number drawn from the system clock. No generator state is kept:
// every call seeds SplitMix64 with the current time and takes its first output.
#include <chrono>
#include <cmath>

#include "vm/builtins.h"

namespace qv {

std::uint64_t splitmix64_first(std::uint64_t seed) noexcept {
    std::uint64_t z = seed + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

Value rand_scaled(double x, std::span<const Value> args) {
    if (args.empty()) return Value::number(x);
    double lo, hi;
    // fmin/fmax give the other operand for a NaN one, which is the rule for
    // a NaN bound; a single NaN bound thus gives 0 and 0.
    if (args.size() == 1) {
        double n = value_to_float_lossy(args[0]);
        lo = std::fmin(n, 0.0);
        hi = std::fmax(n, 0.0);
    } else {
        double a = value_to_float_lossy(args[0]);
        double b = value_to_float_lossy(args[1]);
        lo = std::fmin(a, b);
        hi = std::fmax(a, b);
    }
    double r = lo + x * (hi - lo);
    for (const Value& a : args)
        if (a.is_float()) return Value::number(r);
    return Value::integer(float_to_int_saturating(std::floor(r)));
}

CallResult builtin_rand(Vm&, const Chunk&, std::vector<Value>& args, std::uint64_t) {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    std::uint64_t seed = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
    double x = static_cast<double>(splitmix64_first(seed)) * 0x1p-64;
    return rand_scaled(x, args);
}

}  // namespace qv
