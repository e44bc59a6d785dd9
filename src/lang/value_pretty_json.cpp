// Indented JSON text: arrays and objects one element per line, two spaces a
// level. Scalars and escapes are written as in the compact text; kinds that
// have no JSON form become a JSON string of their display text.
#include "lang/value_pretty_json.h"

#include "lang/value.h"

namespace qv {

namespace {

void append_pretty(std::string& out, const Value& v, std::size_t depth);

// Writes a non-empty container's elements one per line, one level deeper
// than `depth`; `write_item` writes what follows the indentation.
template <class Items, class WriteItem>
void append_lines(std::string& out, const Items& items, std::size_t depth, char open, char close,
                  WriteItem write_item) {
    out += open;
    bool first = true;
    for (const auto& item : items) {
        check_built_bytes(out.size());  // shared parts are written once per path
        if (!first) out += ',';
        first = false;
        out += '\n';
        out.append((depth + 1) * 2, ' ');
        write_item(item);
    }
    out += '\n';
    out.append(depth * 2, ' ');
    out += close;
}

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
            check_walk_stack();
            const auto& items = v.as_array().items;
            if (items.empty()) {
                out += "[]";
                return;
            }
            append_lines(out, items, depth, '[', ']',
                         [&](const Value& item) { append_pretty(out, item, depth + 1); });
            return;
        }
        case ValueKind::Object: {
            if (depth >= kMaxValueDepth) throw ValueDepthError();
            check_walk_stack();
            const auto& map = v.as_object().map;
            if (map.empty()) {
                out += "{}";
                return;
            }
            append_lines(out, map, depth, '{', '}', [&](const ObjectMap::Entry& entry) {
                json_append_quoted(out, entry.key->view());
                out += ": ";
                append_pretty(out, entry.value, depth + 1);
            });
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
