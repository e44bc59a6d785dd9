/*
 * Turns a value into compact JSON text in one recursive walk that appends to a single string.
 * Numbers, booleans and strings are written where they are met, while arrays and objects call the
 * walk again one level deeper. The depth limit is what ends the walk for a value that holds
 * itself.
 */
#include "net/http_client/reqwest_json.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

namespace qv {
namespace {

void append_json(std::string& out, const Value& v, std::size_t depth) {
    // Checked on entry for each nested value too, so a large container is stopped while its text
    // is still growing.
    check_built_bytes(out.size());
    switch (v.kind()) {
        case ValueKind::Null:
        case ValueKind::Empty: out += "null"; return;
        case ValueKind::Int: out += std::to_string(v.as_int()); return;
        case ValueKind::Float:
            if (std::isfinite(v.as_float())) append_float(out, v.as_float());
            else out += "null";
            return;
        case ValueKind::Bool: out += v.as_bool() ? "true" : "false"; return;
        case ValueKind::String: json_append_quoted(out, v.text()); return;
        case ValueKind::Array: {
            // Only containers count against the limit: a number at depth kMaxValueDepth is still
            // written, an array there throws.
            if (depth >= kMaxValueDepth) throw ValueDepthError();
            out += '[';
            bool first = true;
            for (const Value& item : v.as_array().items) {
                if (!first) out += ',';
                first = false;
                append_json(out, item, depth + 1);
            }
            out += ']';
            return;
        }
        case ValueKind::Object: {
            if (depth >= kMaxValueDepth) throw ValueDepthError();
            const auto& entries = v.as_object().map.entries();
            // Sorting pointers leaves the object's own entry order alone and copies no values.
            // Bytes decide, so {b: 1, a: [2], B: 3} gives {"B":3,"a":[2],"b":1}.
            std::vector<const ObjectMap::Entry*> sorted;
            sorted.reserve(entries.size());
            for (const auto& e : entries) sorted.push_back(&e);
            std::sort(sorted.begin(), sorted.end(),
                      [](const auto* a, const auto* b) { return a->key->view() < b->key->view(); });
            out += '{';
            bool first = true;
            for (const auto* e : sorted) {
                if (!first) out += ',';
                first = false;
                json_append_quoted(out, e->key->view());
                out += ':';
                append_json(out, e->value, depth + 1);
            }
            out += '}';
            return;
        }
        default: json_append_quoted(out, value_to_string(v)); return;
    }
}

}  // namespace

std::string reqwest_value_to_json(const Value& v) {
    std::string out;
    append_json(out, v, 0);
    return out;
}

}  // namespace qv
