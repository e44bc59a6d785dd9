// Methods of Url values and the global `url`. Every method reads the
// value's own text; none changes it.
#include "libs/url/url_module.h"

#include "libs/url/url_parser.h"
#include "libs/url/url_percent.h"
#include "vm/calls_methods.h"
#include "vm/registry.h"

namespace qv {
namespace {

Value optional_text(const std::optional<std::string>& text) {
    return text ? Value::string(*text) : Value::null();
}

// The parts of a parsed URL, in the order scripts see them.
Value parts_object(const UrlRecord& url) {
    Value object = Value::new_object();
    ObjectMap& map = object.as_object().map;
    map.set("scheme", Value::string(url.scheme));
    map.set("username", Value::string(url.username));
    // The record holds the password as plain text, so a missing and an empty password both show as
    // Null, while an empty username stays an empty text.
    map.set("password", url.password.empty() ? Value::null() : Value::string(url.password));
    map.set("host", optional_text(url.host));
    map.set("port", url.port ? Value::integer(*url.port) : Value::null());
    map.set("path", Value::string(url.pathname()));
    map.set("query", optional_text(url.query));
    map.set("fragment", optional_text(url.fragment));
    map.set("origin", Value::string(url.origin().serialize()));
    map.set("url", Value::string(url.href()));
    return object;
}

// Query parameters by name, in the order names first occur; a repeated
// name keeps its place and takes the later value.
Value query_object(const UrlRecord& url) {
    Value object = Value::new_object();
    ObjectMap& map = object.as_object().map;
    // A URL without a query is treated like one with an empty query.
    for (auto& [name, value] : form_urlencoded_parse(url.query.value_or(std::string())))
        map.set(std::string_view(name), Value::string(value));
    return object;
}

// Picks the method by name; parse failures and unknown names come back as error texts.
Result<Value> url_call(const Value& receiver, std::string_view name, const std::vector<Value>& args) {
    const std::string_view text = receiver.text();
    if (name == "encode") return Value::string(url_percent_encode(text));
    if (name == "decode") return Value::string(utf8_repaired(percent_decode(text)));
    if (name == "parse" || name == "query") {
        // No base is passed, so a relative text such as "a/b" fails here.
        auto url = url_parse(text);
        if (!url) return fail("url." + std::string(name) + "() failed: " + std::string(url_parse_error_message(url.error())));
        return name == "parse" ? parts_object(*url) : query_object(*url);
    }
    if (name == "build") {
        // With an Object argument the receiver's own text plays no part; without one, build
        // returns that text as it is, like to_string.
        if (!args.empty() && args[0].is_object()) return Value::string(url_build(args[0].as_object().map));
        return Value::string(receiver.text_ref());
    }
    if (name == "to_string") return Value::string(receiver.text_ref());
    return fail("url has no method `" + std::string(name) + "`");
}

}  // namespace

CallResult url_module_call(Vm& vm, const Chunk&, const Value& receiver, std::string_view name,
                           std::vector<Value>& args, std::uint64_t pc) {
    return method_text_result(vm, url_call(receiver, name, args), pc);
}

CallResult builtin_url(Vm&, const Chunk&, std::vector<Value>& args, std::uint64_t) {
    // An Object is assembled into URL text first; other arguments, or none, go to the shared text
    // constructor.
    if (!args.empty() && args[0].is_object()) return Value::text_value(ValueKind::Url, url_build(args[0].as_object().map));
    return text_module_value(ValueKind::Url, args);
}

void register_url(Registry& r) {
    // Ties the constructor and the method dispatcher to the same value kind, so values made by the
    // one are served by the other.
    r.add_module("url", ValueKind::Url, builtin_url, url_module_call);
}

}  // namespace qv
