// Numeric results of the library modules (and of their calls the dispatch
// loop runs inline): integral floats come back as Int.
#pragma once

#include <cmath>

#include "lang/value.h"

namespace qv {

// A finite float without fraction in [-2^63, 2^63) is the Int of that value
// (-0.0 gives 0); every other float (fraction, infinity, NaN, magnitude from
// 2^63 on) stays a Float.
inline Value value_from_f64(double d) noexcept {
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return Value::integer(static_cast<std::int64_t>(d));
    return Value::number(d);
}

}  // namespace qv
