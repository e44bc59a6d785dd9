// The String and null cases of guarded_binary (guarded_binary.h).
#include "vm/guarded_binary.h"

namespace qv {

bool guarded_text_or_null_binary(TokenKind op, const Value& l, const Value& r, Value& out) {
    const bool equal = op == TokenKind::Equal || op == TokenKind::StrictEqual;
    const bool not_equal = op == TokenKind::NotEqual || op == TokenKind::StrictNotEqual;
    if (l.is_string() && r.is_string()) {
        if (op == TokenKind::Plus) {
            out = Value::string(StringObject::append(l.text_object(), r.text_object()));
            return true;
        }
        if (equal || not_equal) {
            out = Value::boolean((l.text() == r.text()) == equal);
            return true;
        }
        return false;
    }
    // Nothing but null equals null, loosely or strictly.
    if (equal || not_equal) {
        out = Value::boolean((l.is(ValueKind::Null) && r.is(ValueKind::Null)) == equal);
        return true;
    }
    return false;
}

}  // namespace qv
