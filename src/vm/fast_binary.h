// The operator cases the dispatch loop does inline: Int with Int and Float
// with Float, for the operators whose result cannot fail. Every other case
// (and an Int modulo by zero) goes the general way, which words the errors.
#pragma once

#include "lang/token.h"
#include "lang/value.h"

namespace qv {

[[gnu::always_inline]] inline bool fast_binary(std::uint8_t op, const Value& l, const Value& r, Value& out) noexcept {
    if (l.is_int() && r.is_int()) {
        const std::int64_t a = l.as_int(), b = r.as_int();
        const auto ua = static_cast<std::uint64_t>(a), ub = static_cast<std::uint64_t>(b);
        // Integer comparisons compare as doubles, as the operator rules do.
        auto d = [](std::int64_t i) { return static_cast<double>(i); };
        switch (static_cast<TokenKind>(op)) {
            case TokenKind::Plus: out = Value::integer(static_cast<std::int64_t>(ua + ub)); return true;
            case TokenKind::Minus: out = Value::integer(static_cast<std::int64_t>(ua - ub)); return true;
            case TokenKind::Multiply: out = Value::integer(static_cast<std::int64_t>(ua * ub)); return true;
            case TokenKind::Less: out = Value::boolean(d(a) < d(b)); return true;
            case TokenKind::LessEqual: out = Value::boolean(d(a) <= d(b)); return true;
            case TokenKind::Greater: out = Value::boolean(d(a) > d(b)); return true;
            case TokenKind::GreaterEqual: out = Value::boolean(d(a) >= d(b)); return true;
            case TokenKind::Equal: out = Value::boolean(d(a) == d(b)); return true;
            case TokenKind::NotEqual: out = Value::boolean(d(a) != d(b)); return true;
            case TokenKind::StrictEqual: out = Value::boolean(a == b); return true;
            case TokenKind::StrictNotEqual: out = Value::boolean(a != b); return true;
            case TokenKind::Modulo:
                if (b == 0) return false;
                out = Value::integer(b == -1 ? 0 : a % b);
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
            case TokenKind::Less: out = Value::boolean(a < b); return true;
            case TokenKind::LessEqual: out = Value::boolean(a <= b); return true;
            case TokenKind::Greater: out = Value::boolean(a > b); return true;
            case TokenKind::GreaterEqual: out = Value::boolean(a >= b); return true;
            default: return false;
        }
    }
    return false;
}

}  // namespace qv
