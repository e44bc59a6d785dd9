// The method names of the `Math` object, in the order they are compared.
// Member lookup and the Math module both expand this one list, so a name
// cannot be listed in one and missing in the other.
#pragma once

// X(name) for every method.
#define QV_MATH_METHODS(X)                                                                                  \
    X(random) X(abs) X(pow) X(sqrt) X(cbrt) X(hypot) X(exp) X(exp2) X(expm1) X(ln) X(log) X(log10) X(log2) \
    X(log1p) X(sin) X(cos) X(tan) X(asin) X(acos) X(atan) X(atan2) X(sinh) X(cosh) X(tanh) X(asinh)        \
    X(acosh) X(atanh) X(round) X(ceil) X(floor) X(trunc) X(rad) X(deg) X(sign) X(clamp) X(min) X(max)
