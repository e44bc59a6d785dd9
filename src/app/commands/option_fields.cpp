/*
 * Reads optional fields out of a JSON record passed as a command argument. argument and of make
 * the reader, and the typed getters go through find, which treats a missing field, a null field
 * and an absent record alike. The reader borrows the arguments, the key and the record, so these
 * must outlive it.
 */
#include "app/commands/option_fields.h"

namespace qv {

namespace {

// list returns a pointer, so its default needs an object that outlives the call.
const boost::json::array& empty_list() {
    static const boost::json::array empty;
    return empty;
}

}  // namespace

std::string OptionFields::wrong_type(const CommandArgs& args, std::string_view key, const boost::json::value& value,
                                     std::string_view expected) {
    // The message names the argument, not the field: a number given for title inside options is
    // reported against options.
    return args.invalid(key, "invalid type: " + json_kind_text(value) + ", expected " + std::string(expected));
}

Result<OptionFields> OptionFields::argument(const CommandArgs& args, std::string_view key) {
    const boost::json::value* value = args.optional_member(key);
    if (!value) return OptionFields(args, key, nullptr);
    return of(args, key, *value);
}

Result<OptionFields> OptionFields::of(const CommandArgs& args, std::string_view key, const boost::json::value& record) {
    if (!record.is_object()) return fail(wrong_type(args, key, record, "a map"));
    return OptionFields(args, key, &record.get_object());
}

const boost::json::value* OptionFields::find(std::string_view field) const {
    if (!record_) return nullptr;
    const boost::json::value* value = record_->if_contains(field);
    return value && !value->is_null() ? value : nullptr;
}

Result<std::string> OptionFields::text(std::string_view field, std::string_view fallback) const {
    const boost::json::value* value = find(field);
    if (!value) return std::string(fallback);
    if (!value->is_string()) return fail(wrong_type(*args_, key_, *value, "a string"));
    return std::string(value->get_string());
}

Result<std::string> OptionFields::required_text(std::string_view field) const {
    // Only missing or null is refused; an empty string counts as present, and a wrong type gets
    // its message from text.
    if (!find(field)) return fail(args_->invalid(key_, "missing field `" + std::string(field) + "`"));
    return text(field);
}

Result<bool> OptionFields::boolean(std::string_view field, bool fallback) const {
    const boost::json::value* value = find(field);
    if (!value) return fallback;
    if (!value->is_bool()) return fail(wrong_type(*args_, key_, *value, "a boolean"));
    return value->get_bool();
}

// The pointer leads into the caller's JSON or to the shared empty list; it is not null on success,
// and the items' types are left to the caller.
Result<const boost::json::array*> OptionFields::list(std::string_view field) const {
    const boost::json::value* value = find(field);
    if (!value) return &empty_list();
    if (!value->is_array()) return fail(wrong_type(*args_, key_, *value, "a sequence"));
    return &value->get_array();
}

}  // namespace qv
