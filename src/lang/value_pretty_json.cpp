// Indented JSON text: arrays and objects one element per line, two spaces a
// level. Scalars and escapes are written as in the compact text; kinds that
// have no JSON form become a JSON string of their display text.
#include "lang/value_pretty_json.h"

#include "lang/value.h"

namespace qv {

namespace {

void append_indent(std::string& out, std::size_t depth) { out.append(depth * 2, ' '); }

// `depth` is the nesting level of `v`. Containers are bounded like the
// compact writer (kMaxValueDepth nested levels) so that deep or
// self-containing values cannot exhaust the native stack.
void append_pretty(std::string& out, const Value& v, std::size_t depth) {
    switch (v.kind()) {
        // Scalars and text are written exactly as in the compact form.
        case ValueKind::Null:
        case ValueKind::Empty:
        case ValueKind::Int:
        case ValueKind::Float:
        case ValueKind::Bool:
        case ValueKind::String: value_append_json(out, v); return;
        case ValueKind::Array: {
            if (depth >= kMaxValueDepth) throw ValueDepthError();
            const auto& items = v.as_array().items;
            if (items.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i > 0) out += ',';
                out += '\n';
                append_indent(out, depth + 1);
                append_pretty(out, items[i], depth + 1);
            }
            out += '\n';
            append_indent(out, depth);
            out += ']';
            return;
        }
        case ValueKind::Object: {
            if (depth >= kMaxValueDepth) throw ValueDepthError();
            const auto& map = v.as_object().map;
            if (map.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (const auto& entry : map) {
                if (!first) out += ',';
                first = false;
                out += '\n';
                append_indent(out, depth + 1);
                json_append_quoted(out, entry.key->view());
                out += ": ";
                append_pretty(out, entry.value, depth + 1);
            }
            out += '\n';
            append_indent(out, depth);
            out += '}';
            return;
        }
        default: json_append_quoted(out, value_to_string(v)); return;
    }
}

}  // namespace

std::string value_to_pretty_json(const Value& v) {
    std::string out;
    append_pretty(out, v, 0);
    return out;
}

}  // namespace qv
