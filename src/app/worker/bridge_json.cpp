/*
 * Converts call arguments from parsed JSON into script values by recursion, and a script's return
 * value back by writing it as text and parsing that text. Both directions sort object keys, so the
 * order in which members arrived is not kept.
 */
#include "app/worker/bridge_json.h"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "lang/value_graph.h"
#include "lang/value_objects.h"

namespace qv {
namespace json = boost::json;

Value bridge_json_to_value(const json::value& value) {
    switch (value.kind()) {
        case json::kind::null: return Value::null();
        case json::kind::bool_: return Value::boolean(value.get_bool());
        case json::kind::int64: return Value::integer(value.get_int64());
        // Boost.JSON's parser uses this kind only for integers above the signed range, so
        // 9223372036854775808 becomes a Float. Doubles are coarse there: 18446744073709551615
        // rounds to 18446744073709551616.
        case json::kind::uint64: return Value::number(static_cast<double>(value.get_uint64()));
        case json::kind::double_: return Value::number(value.get_double());
        case json::kind::string: {
            const json::string& text = value.get_string();
            return Value::string(std::string_view(text.data(), text.size()));
        }
        case json::kind::array: {
            Value array = Value::new_array();
            auto& items = array.as_array().items;
            items.reserve(value.get_array().size());
            for (const json::value& item : value.get_array()) items.push_back(bridge_json_to_value(item));
            return array;
        }
        case json::kind::object: {
            const json::object& members = value.get_object();
            // Pointers are sorted so that no member is copied; byte order puts "10" before "9" and
            // "B" before "a".
            std::vector<const json::key_value_pair*> sorted;
            sorted.reserve(members.size());
            for (const json::key_value_pair& member : members) sorted.push_back(&member);
            std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
            ObjectMap map;
            map.reserve(sorted.size());
            for (const json::key_value_pair* member : sorted)
                map.set(std::string_view(member->key().data(), member->key().size()),
                        bridge_json_to_value(member->value()));
            return value_object_from_map(std::move(map));
        }
    }
    return Value::null();
}

namespace {

// Objects rebuilt with their keys in ascending byte order, as the page reads them.
void sort_object_keys(json::value& value) {
    if (value.is_array()) {
        for (json::value& item : value.get_array()) sort_object_keys(item);
        return;
    }
    if (!value.is_object()) return;
    json::object& members = value.get_object();
    std::vector<json::key_value_pair*> sorted;
    sorted.reserve(members.size());
    for (json::key_value_pair& member : members) sorted.push_back(&member);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    // Uses the same memory resource as the original, so the moves below hand over storage and do
    // not copy element by element.
    json::object ordered(members.storage());
    ordered.reserve(sorted.size());
    for (json::key_value_pair* member : sorted) {
        // Nested objects are ordered in place first, then moved. The sorted pointers lead into
        // members, which therefore must not be replaced until the loop ends.
        sort_object_keys(member->value());
        ordered.emplace(member->key(), std::move(member->value()));
    }
    members = std::move(ordered);
}

}  // namespace

VmReply value_to_json_reply(const Value& value) {
    const std::string text = value_to_json(value);
    json::parse_options options;
    // Ties the parser's nesting limit to the script's value depth in place of Boost.JSON's default
    // of 32.
    options.max_depth = kMaxValueDepth + 1;
    json::error_code failed;
    // This overload reports bad text through failed and does not throw for it.
    json::value read = json::parse(text, failed, {}, options);
    if (failed) return fail("QV return value cannot be converted to JSON: " + failed.message());
    sort_object_keys(read);
    return read;
}

}  // namespace qv
