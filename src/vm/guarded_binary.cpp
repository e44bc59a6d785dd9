// The case of two Strings of guarded_binary (guarded_binary.h).
#include "vm/guarded_binary.h"

#include <cstring>

namespace qv {
namespace {

// Text equality; most texts compared are short (a character against a
// literal), which a byte loop decides sooner than a call to memcmp.
bool same_text(const StringObject& a, const StringObject& b) noexcept {
    if (&a == &b) return true;
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    if (n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
    for (std::size_t i = 0; i < n; ++i)
        if (a.data()[i] != b.data()[i]) return false;
    return true;
}

}  // namespace

bool guarded_text_binary(TokenKind op, const Value& l, const Value& r, Value& out) {
    if (op == TokenKind::Plus) {
        out = Value::string(StringObject::append(l.text_object(), r.text_object()));
        return true;
    }
    if (op == TokenKind::Equal || op == TokenKind::StrictEqual || op == TokenKind::NotEqual ||
        op == TokenKind::StrictNotEqual) {
        out = Value::boolean(same_text(l.text_object(), r.text_object()) ==
                             (op == TokenKind::Equal || op == TokenKind::StrictEqual));
        return true;
    }
    return false;
}

}  // namespace qv
