/*
 * Reads a command argument that is a record of named fields. `open` checks the shape and the field
 * names once and keeps a list of field and value pairs; the typed readers then look a field up
 * through `find` and check its type only when asked. The list holds pointers into the arguments'
 * JSON and views of the caller's names, so the arguments, the key and the field names must outlive
 * the record.
 */
#include "app/commands/record_arg.h"

#include <boost/json.hpp>

#include "extensions/descriptors/record_reader.h"

namespace qv {

namespace {

std::string expected_type(const boost::json::value& value, std::string_view what) {
    return "invalid type: " + json_kind_text(value) + ", expected " + std::string(what);
}

}  // namespace

// Only names and shape are checked here; a wrong value type or a missing required field shows up
// later, in the reader for that field.
Result<RecordArg> RecordArg::open(const CommandArgs& args, std::string_view key,
                                  std::span<const std::string_view> fields, bool array_form) {
    auto member = args.member(key);
    if (!member) return fail(std::move(member).error());
    const boost::json::value& v = *member.value();
    RecordArg record(args, key);
    if (v.is_object()) {
        for (const auto& entry : v.get_object()) {
            const std::string_view name(entry.key().data(), entry.key().size());
            bool known = false;
            for (std::string_view field : fields) known = known || field == name;
            if (!known)
                return fail(args.invalid(key, "unknown field `" + std::string(name) + "`, expected " +
                                                  expected_names(fields)));
            // The stored name is the caller's view from `fields`, not the JSON key.
            for (std::string_view field : fields)
                if (field == name) record.values_.emplace_back(field, &entry.value());
        }
        return record;
    }
    if (array_form && v.is_array()) {
        const auto& items = v.get_array();
        // A shorter array is accepted and its last fields count as absent. With three fields, two
        // items leave the third to its default, while four items fail with "invalid length 4,
        // expected 3 elements".
        if (items.size() > fields.size())
            return fail(args.invalid(key, "invalid length " + std::to_string(items.size()) + ", expected " +
                                              std::to_string(fields.size()) + " elements"));
        for (std::size_t i = 0; i < items.size(); ++i) record.values_.emplace_back(fields[i], &items[i]);
        return record;
    }
    return fail(args.invalid(key, expected_type(v, array_form ? "a map or a sequence" : "a map")));
}

// An explicit null is treated like an absent field, so null for a required text gives "missing
// field" and not a type error.
const boost::json::value* RecordArg::find(std::string_view field) const {
    for (const auto& [name, value] : values_)
        if (name == field) return value->is_null() ? nullptr : value;
    return nullptr;
}

// The field is required exactly when `fallback` is empty. An empty string in the JSON is a present
// value and does not bring in the fallback.
Result<std::string> RecordArg::text(std::string_view field, std::optional<std::string> fallback) const {
    const boost::json::value* v = find(field);
    if (!v) {
        if (fallback) return std::move(*fallback);
        return fail(invalid("missing field `" + std::string(field) + "`"));
    }
    if (!v->is_string()) return fail(invalid(expected_type(*v, "a string")));
    return std::string(v->get_string());
}

Result<std::uint64_t> RecordArg::u64(std::string_view field, std::uint64_t fallback) const {
    const boost::json::value* v = find(field);
    if (!v) return fallback;
    // Boost.JSON may hold a non-negative integer as signed or unsigned, so both kinds are
    // accepted. A negative one such as -5 gets its own "invalid value" text, and a number held as
    // a double, even 3.0, is refused as a wrong type.
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    if (v->is_int64())
        return fail(invalid("invalid value: integer `" + std::to_string(v->get_int64()) + "`, expected u64"));
    return fail(invalid(expected_type(*v, "u64")));
}

// An absent field gives an empty list. One item that is not a string, null included, fails the
// whole list.
Result<std::vector<std::string>> RecordArg::texts(std::string_view field) const {
    std::vector<std::string> out;
    const boost::json::value* v = find(field);
    if (!v) return out;
    if (!v->is_array()) return fail(invalid(expected_type(*v, "a sequence")));
    for (const auto& item : v->get_array()) {
        if (!item.is_string()) return fail(invalid(expected_type(item, "a string")));
        out.emplace_back(item.get_string());
    }
    return out;
}

// Follows the same rules as `texts`: absent gives an empty list, and a null or other non-text
// value fails the whole map. Pairs in a vector keep the object's own order, which a sorted map
// would lose.
Result<std::vector<std::pair<std::string, std::string>>> RecordArg::text_map(std::string_view field) const {
    std::vector<std::pair<std::string, std::string>> out;
    const boost::json::value* v = find(field);
    if (!v) return out;
    if (!v->is_object()) return fail(invalid(expected_type(*v, "a map")));
    for (const auto& entry : v->get_object()) {
        if (!entry.value().is_string()) return fail(invalid(expected_type(entry.value(), "a string")));
        out.emplace_back(std::string(entry.key()), std::string(entry.value().get_string()));
    }
    return out;
}

}  // namespace qv
