// The case of two Strings of guarded_binary (guarded_binary.h).
#include "vm/guarded_binary.h"

namespace qv {

bool guarded_text_binary(TokenKind op, const Value& l, const Value& r, Value& out) {
    if (op == TokenKind::Plus) {
        out = Value::string(StringObject::append(l.text_object(), r.text_object()));
        return true;
    }
    if (op == TokenKind::Equal || op == TokenKind::StrictEqual || op == TokenKind::NotEqual ||
        op == TokenKind::StrictNotEqual) {
        out = Value::boolean((l.text() == r.text()) == (op == TokenKind::Equal || op == TokenKind::StrictEqual));
        return true;
    }
    return false;
}

}  // namespace qv
