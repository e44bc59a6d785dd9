/*
 * Turns a JSON value into indented text in one recursive pass over a single output string.
 * append_value writes a value from wherever the line already stands, because its caller has placed
 * the indent or the key; it indents only the lines inside a container and the closing bracket.
 */
#include "bundle/json_pretty.h"

#include <boost/json/serialize.hpp>

namespace qv {

namespace {

void append_indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

void append_value(std::string& out, const boost::json::value& value, int depth) {
    if (value.is_object()) {
        const boost::json::object& object = value.get_object();
        // An empty container stays on one line; the general path would leave a blank line between
        // the brackets.
        if (object.empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        bool first = true;
        for (const auto& member : object) {
            // The comma goes before each member except the first, so none trails the last.
            if (!first) out += ",\n";
            first = false;
            append_indent(out, depth + 1);
            // Serializing the key as a JSON string adds the quotes and any escapes it needs.
            out += boost::json::serialize(boost::json::string(member.key()));
            out += ": ";
            append_value(out, member.value(), depth + 1);
        }
        out += '\n';
        append_indent(out, depth);
        out += '}';
    } else if (value.is_array()) {
        const boost::json::array& array = value.get_array();
        if (array.empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        bool first = true;
        for (const auto& item : array) {
            if (!first) out += ",\n";
            first = false;
            append_indent(out, depth + 1);
            append_value(out, item, depth + 1);
        }
        out += '\n';
        append_indent(out, depth);
        out += ']';
    } else {
        out += boost::json::serialize(value);
    }
}

}  // namespace

std::string json_pretty_text(const boost::json::value& value) {
    std::string out;
    append_value(out, value, 0);
    return out;
}

}  // namespace qv
