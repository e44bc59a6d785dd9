// Operator cases the runnable code takes inline beyond fast_binary's, each
// guarded by its operands' kinds: the bit operators and shifts on Ints, the
// joining of two Strings, and equality tests against `null` or between two
// Strings. They give what the operator rules give; every other case goes the
// general way.
#pragma once

#include "lang/token.h"
#include "lang/value.h"

namespace qv {

// The case of two Strings, out of line (guarded_binary.cpp).
bool guarded_text_binary(TokenKind op, const Value& l, const Value& r, Value& out);

[[gnu::always_inline]] inline bool guarded_binary(std::uint8_t op, const Value& l, const Value& r,
                                                  Value& out) {
    const auto kind = static_cast<TokenKind>(op);
    if (l.is_int() && r.is_int()) {
        const std::int64_t a = l.as_int(), b = r.as_int();
        // Shift counts wrap at 64, as the general rule has it.
        const unsigned shift = static_cast<unsigned>(static_cast<std::uint64_t>(b) & 63u);
        switch (kind) {
            case TokenKind::ShiftLeft:
                out = Value::integer(static_cast<std::int64_t>(static_cast<std::uint64_t>(a) << shift));
                return true;
            case TokenKind::ShiftRight: out = Value::integer(a >> shift); return true;
            case TokenKind::BitAnd: out = Value::integer(a & b); return true;
            case TokenKind::BitOr: out = Value::integer(a | b); return true;
            case TokenKind::Xor: out = Value::integer(a ^ b); return true;
            default: return false;
        }
    }
    if (l.is(ValueKind::Null) || r.is(ValueKind::Null)) {
        // Nothing but null equals null, loosely or strictly: the test that
        // ends most walks of a linked structure, kept inline.
        const bool equal = kind == TokenKind::Equal || kind == TokenKind::StrictEqual;
        if (!equal && kind != TokenKind::NotEqual && kind != TokenKind::StrictNotEqual) return false;
        out = Value::boolean((l.is(ValueKind::Null) && r.is(ValueKind::Null)) == equal);
        return true;
    }
    return l.is_string() && r.is_string() && guarded_text_binary(kind, l, r, out);
}

}  // namespace qv
