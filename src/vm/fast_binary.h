// The operator cases the dispatch loop does inline, for the operands whose
// result cannot fail. Every other case (an Int modulo by zero among them)
// goes the general way, which words the errors.
#pragma once

#include <cmath>

#include "lang/token.h"
#include "lang/value.h"

namespace qv {

// The operator steps of the runnable code (exec/ops.h) know their operator:
// a number of an Int or a Float, as a double, as the operator rules convert
// it (Bools and the rest go the general way).
[[gnu::always_inline]] inline bool number_as_double(const Value& v, double& out) noexcept {
    if (v.is_float()) {
        out = v.as_float();
        return true;
    }
    if (!v.is_int()) return false;
    out = static_cast<double>(v.as_int());
    return true;
}

// + - * of two Ints, wrapping, and % by a nonzero Int (by -1 it is 0, where
// INT64_MIN % -1 would trap), as the operator rules have it.
template <TokenKind kOp>
[[gnu::always_inline]] inline std::int64_t int_arithmetic(std::int64_t l, std::int64_t r) noexcept {
    if constexpr (kOp == TokenKind::Modulo) return r == -1 ? 0 : l % r;
    const auto a = static_cast<std::uint64_t>(l), b = static_cast<std::uint64_t>(r);
    return static_cast<std::int64_t>(kOp == TokenKind::Plus ? a + b : kOp == TokenKind::Minus ? a - b : a * b);
}

// Whether a step of `kOp` computes its operands as Ints (int_arithmetic):
// two Ints, but / divides as doubles and % of Ints by 0 fails.
template <TokenKind kOp>
[[gnu::always_inline]] inline bool int_operands(const Value& l, const Value& r) noexcept {
    if constexpr (kOp == TokenKind::Divide) return false;
    return l.is_int() && r.is_int() && (kOp != TokenKind::Modulo || r.as_int() != 0);
}

// + - * / % of the pairs of numbers int_operands leaves: any other pair of
// Ints and Floats computes in doubles, and a division or a modulo by zero
// fails (so do two Ints of %, left only by a zero divisor), as the operator
// rules have it. The steps reach it once their Int test failed.
template <TokenKind kOp>
[[gnu::always_inline]] inline bool double_arithmetic(const Value& l, const Value& r, Value& out) noexcept {
    static_assert(kOp == TokenKind::Plus || kOp == TokenKind::Minus || kOp == TokenKind::Multiply ||
                  kOp == TokenKind::Divide || kOp == TokenKind::Modulo);
    double x, y;
    if (l.is_float() && r.is_float()) [[likely]] {
        // The commonest pair past the Ints, tested first.
        x = l.as_float();
        y = r.as_float();
    } else {
        if (kOp == TokenKind::Modulo && l.is_int() && r.is_int()) return false;
        if (!number_as_double(l, x) || !number_as_double(r, y)) return false;
    }
    switch (kOp) {
        case TokenKind::Plus: out = Value::number(x + y); return true;
        case TokenKind::Minus: out = Value::number(x - y); return true;
        case TokenKind::Multiply: out = Value::number(x * y); return true;
        case TokenKind::Divide:
            if (y == 0.0) return false;
            out = Value::number(x / y);
            return true;
        default:
            if (y == 0.0) return false;
            out = Value::number(std::fmod(x, y));
            return true;
    }
}

// A comparison of two numbers as doubles, as the operator rules compare
// them: of two Ints (int_comparison), or of any other pair of Ints and
// Floats (double_comparison, which also answers the equality of the pairs
// plain_equality knows).
template <TokenKind kOp>
[[gnu::always_inline]] inline bool compare_doubles(double x, double y) noexcept {
    switch (kOp) {
        case TokenKind::Less: return x < y;
        case TokenKind::LessEqual: return x <= y;
        case TokenKind::Greater: return x > y;
        case TokenKind::GreaterEqual: return x >= y;
        case TokenKind::Equal: return x == y;
        default: return x != y;
    }
}
template <TokenKind kOp>
[[gnu::always_inline]] inline bool int_comparison(std::int64_t l, std::int64_t r) noexcept {
    return compare_doubles<kOp>(static_cast<double>(l), static_cast<double>(r));
}
// Whether two values are equal, where no conversion can make them so: a
// Null or Empty equals only a value of its own kind, two arrays, objects,
// instances or classes are equal when they are one, and two Bools when
// they are the same.
[[gnu::always_inline]] inline bool plain_equality(const Value& l, const Value& r, bool& same) noexcept {
    const ValueKind a = l.kind(), b = r.kind();
    if (a == ValueKind::Null || a == ValueKind::Empty || b == ValueKind::Null || b == ValueKind::Empty) {
        same = a == b;
        return true;
    }
    if (a == b && (a == ValueKind::Array || a == ValueKind::Object || a == ValueKind::Instance ||
                   a == ValueKind::Class)) {
        same = l.identity() == r.identity();
        return true;
    }
    if (a == ValueKind::Bool && b == ValueKind::Bool) {
        same = l.as_bool() == r.as_bool();
        return true;
    }
    return false;
}

template <TokenKind kOp>
[[gnu::always_inline]] inline bool double_comparison(const Value& l, const Value& r, bool& out) noexcept {
    double x, y;
    if (l.is_float() && r.is_float()) [[likely]] {
        x = l.as_float();
        y = r.as_float();
    } else if (!number_as_double(l, x) || !number_as_double(r, y)) {
        if constexpr (kOp == TokenKind::Equal || kOp == TokenKind::NotEqual) {
            bool same;
            if (!plain_equality(l, r, same)) return false;
            out = (kOp == TokenKind::Equal) == same;
            return true;
        }
        return false;
    }
    out = compare_doubles<kOp>(x, y);
    return true;
}

// The bit operators of two Ints: a shift counts by the low six bits of its
// right operand, and >> keeps the sign, as the operator rules have it.
[[gnu::always_inline]] inline bool int_bit_operation(TokenKind op, std::int64_t a, std::int64_t b,
                                                     std::int64_t& out) noexcept {
    const unsigned shift = static_cast<unsigned>(static_cast<std::uint64_t>(b) & 63u);
    switch (op) {
        case TokenKind::BitAnd: out = a & b; return true;
        case TokenKind::BitOr: out = a | b; return true;
        case TokenKind::Xor: out = a ^ b; return true;
        case TokenKind::ShiftLeft: out = static_cast<std::int64_t>(static_cast<std::uint64_t>(a) << shift); return true;
        case TokenKind::ShiftRight: out = a >> shift; return true;
        default: return false;
    }
}

// The generic Binary step's inline cases, by the operator rules of the
// steps above.
[[gnu::always_inline]] inline bool fast_binary(std::uint8_t op, const Value& l, const Value& r, Value& out) noexcept {
    if (op == static_cast<std::uint8_t>(TokenKind::Divide)) return double_arithmetic<TokenKind::Divide>(l, r, out);
    if (l.is_int() && r.is_int()) {
        const std::int64_t a = l.as_int(), b = r.as_int();
        if (std::int64_t bits; int_bit_operation(static_cast<TokenKind>(op), a, b, bits)) {
            out = Value::integer(bits);
            return true;
        }
        switch (static_cast<TokenKind>(op)) {
            case TokenKind::Plus: out = Value::integer(int_arithmetic<TokenKind::Plus>(a, b)); return true;
            case TokenKind::Minus: out = Value::integer(int_arithmetic<TokenKind::Minus>(a, b)); return true;
            case TokenKind::Multiply: out = Value::integer(int_arithmetic<TokenKind::Multiply>(a, b)); return true;
            case TokenKind::Less: out = Value::boolean(int_comparison<TokenKind::Less>(a, b)); return true;
            case TokenKind::LessEqual: out = Value::boolean(int_comparison<TokenKind::LessEqual>(a, b)); return true;
            case TokenKind::Greater: out = Value::boolean(int_comparison<TokenKind::Greater>(a, b)); return true;
            case TokenKind::GreaterEqual:
                out = Value::boolean(int_comparison<TokenKind::GreaterEqual>(a, b));
                return true;
            case TokenKind::Equal: out = Value::boolean(int_comparison<TokenKind::Equal>(a, b)); return true;
            case TokenKind::NotEqual: out = Value::boolean(int_comparison<TokenKind::NotEqual>(a, b)); return true;
            case TokenKind::StrictEqual: out = Value::boolean(a == b); return true;
            case TokenKind::StrictNotEqual: out = Value::boolean(a != b); return true;
            case TokenKind::Modulo:
                if (b == 0) return false;
                out = Value::integer(int_arithmetic<TokenKind::Modulo>(a, b));
                return true;
            default: return false;
        }
    }
    if (l.is_float() && r.is_float()) {
        const double a = l.as_float(), b = r.as_float();
        switch (static_cast<TokenKind>(op)) {
            case TokenKind::Plus: out = Value::number(a + b); return true;
            case TokenKind::Minus: out = Value::number(a - b); return true;
            case TokenKind::Multiply: out = Value::number(a * b); return true;
            case TokenKind::Less: out = Value::boolean(compare_doubles<TokenKind::Less>(a, b)); return true;
            case TokenKind::LessEqual: out = Value::boolean(compare_doubles<TokenKind::LessEqual>(a, b)); return true;
            case TokenKind::Greater: out = Value::boolean(compare_doubles<TokenKind::Greater>(a, b)); return true;
            case TokenKind::GreaterEqual:
                out = Value::boolean(compare_doubles<TokenKind::GreaterEqual>(a, b));
                return true;
            default: return false;
        }
    }
    if (op == static_cast<std::uint8_t>(TokenKind::StrictEqual) ||
        op == static_cast<std::uint8_t>(TokenKind::StrictNotEqual)) {
        // Of different kinds, values are the same only as functions or
        // bound methods; of one kind, these compare as they are.
        const ValueKind a = l.kind(), b = r.kind();
        bool same;
        if (a != b) {
            if (l.is_script_function() || r.is_script_function() || l.is_bound_method() || r.is_bound_method())
                return false;
            same = false;
        } else if (a == ValueKind::Null || a == ValueKind::Empty) {
            same = true;
        } else if (a == ValueKind::Bool) {
            same = l.as_bool() == r.as_bool();
        } else if (a == ValueKind::Array || a == ValueKind::Object || a == ValueKind::Instance ||
                   a == ValueKind::Class) {
            same = l.identity() == r.identity();
        } else {
            return false;
        }
        out = Value::boolean(same == (op == static_cast<std::uint8_t>(TokenKind::StrictEqual)));
        return true;
    }
    return false;
}

}  // namespace qv
