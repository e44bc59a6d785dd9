// The builder methods: each copies the request description, changes the
// copy and returns it as a new Reqwest value.
#include <cmath>
#include <limits>

#include "net/http_client/reqwest_module.h"
#include "vm/methods_string_internal.h"

namespace qv {
namespace {

using Args = std::vector<Value>;

// A null pointer means the argument was not given, which the builders keep apart from a null value
// that was passed. The pointer is valid only as long as `args` is.
const Value* arg_at(const Args& args, std::size_t i) { return i < args.size() ? &args[i] : nullptr; }

std::string display_text(const Value* v) { return v ? value_to_string(*v) : std::string(); }

// Names are compared byte for byte, so "Accept" and "accept" stay two pairs. A repeated name keeps
// its first place and takes the newest value.
void set_pair(TextPairs& pairs, std::string name, std::string value) {
    for (auto& [key, old] : pairs) {
        if (key == name) {
            old = std::move(value);
            return;
        }
    }
    pairs.emplace_back(std::move(name), std::move(value));
}

// The member's display text, when it is there and says something.
std::optional<std::string> usable_member(const MapObject& object, std::string_view name) {
    const Value* v = object.map.find(name);
    if (!v || v->is_null_or_empty()) return std::nullopt;
    std::string text = value_to_string(*v);
    if (text.empty()) return std::nullopt;
    return text;
}

// Only an object with a usable path becomes a file part. Any other value, including an object
// without a path, becomes its display text.
MultipartPart multipart_part(const Value& v) {
    if (v.is_object()) {
        const MapObject& object = v.as_object();
        if (auto path = usable_member(object, "path"))
            return MultipartFile{std::move(*path), usable_member(object, "file_name"), usable_member(object, "mime")};
    }
    return value_to_string(v);
}

// A decimal count, with one optional leading "+".
std::optional<std::uint64_t> parse_count(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Overflow is tested at each digit: 18446744073709551615 is accepted, while
        // 18446744073709551616 is refused instead of wrapping to 0.
        if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, static_cast<unsigned>(c - '0'), &n))
            return std::nullopt;
    }
    return n;
}

// No argument gives the default policy. Numbers are taken as a count, with integers below 1 and
// floats of 0 or less meaning no redirects. Everything else is read as text without regard to case
// or outer spaces, so " NONE " turns redirects off and "+5" allows five, while "-1" is an error.
Result<RedirectPolicy> redirect_policy(const Value* arg) {
    using Kind = RedirectPolicy::Kind;
    if (!arg) return RedirectPolicy{};
    if (arg->is_int()) {
        if (arg->as_int() < 1) return RedirectPolicy{Kind::None, 0};
        return RedirectPolicy{Kind::Limited, static_cast<std::uint64_t>(arg->as_int())};
    }
    if (arg->is_float()) {
        const double d = arg->as_float();
        if (d <= 0) return RedirectPolicy{Kind::None, 0};
        // Saturating, as a float-to-integer cast that never traps: NaN gives 0.
        std::uint64_t n = 0;
        // As a double this limit is 2^64, the first value that no longer fits, and casting such a
        // value would be undefined behaviour. Smaller values lose their fraction, so 2.9 gives 2;
        // NaN fails both comparisons and leaves `n` at 0.
        if (d >= 18446744073709551615.0) n = std::numeric_limits<std::uint64_t>::max();
        else if (d > 0) n = static_cast<std::uint64_t>(d);
        return RedirectPolicy{Kind::Limited, n};
    }
    const Value trimmed = string_methods::trim(Value::string(value_to_string(*arg)), true, true);
    const Value lowered = string_methods::to_lowercase(trimmed);
    const std::string_view text = lowered.text();
    if (text.empty() || text == "default") return RedirectPolicy{};
    if (text == "none") return RedirectPolicy{Kind::None, 0};
    if (auto n = parse_count(text)) return RedirectPolicy{Kind::Limited, *n};
    return fail(std::string("reqwest.redirect_policy() accepts `default`, `none`, or a maximum redirect count"));
}

// The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
// An empty text counts as blank.
bool is_blank(std::string_view text) {
    for (char c : text)
        if (c != ' ' && (c < '\t' || c > '\r')) return false;
    return true;
}

// Applies builder `name` to `s`; false when it is not a builder.
Result<bool> apply_builder(RequestSpec& s, std::string_view name, const Args& args) {
    const Value* first = arg_at(args, 0);
    if (name == "method") {
        s.method = first ? std::string(string_methods::to_uppercase(Value::string(value_to_string(*first))).text())
                         : std::string("GET");
    } else if (name == "header") {
        // With two arguments or more the first two make one header and the rest are ignored; a
        // single object sets one header for each entry.
        if (args.size() >= 2) {
            set_pair(s.headers, value_to_string(args[0]), value_to_string(args[1]));
        } else if (first && first->is_object()) {
            for (const auto& entry : first->as_object().map)
                set_pair(s.headers, std::string(entry.key->view()), value_to_string(entry.value));
        } else {
            return fail(std::string("reqwest.header() requires object or key/value parameters"));
        }
    } else if (name == "cookie") {
        // The cookie is an ordinary "Cookie" header, so a second call replaces the first instead
        // of adding to it. Without an argument nothing changes.
        if (first) set_pair(s.headers, "Cookie", value_to_string(*first));
    } else if (name == "cookie_store") {
        s.cookie_store = first ? value_truthy(*first) : true;
    } else if (name == "body") {
        // The body, json, form and multipart builders all assign the same field, so the last one
        // called decides what is sent.
        s.body = TextBody{display_text(first)};
    } else if (name == "json") {
        // The value itself is stored and turned into JSON text later, by http_request_plan, so a
        // conversion error does not show up here. No argument means a JSON null.
        s.body = JsonBody{first ? *first : Value::null()};
    } else if (name == "form") {
        if (!first) return fail(std::string("reqwest.form() requires an object argument"));
        if (!first->is_object()) return fail(std::string("The argument must be an object"));
        FormBody form;
        for (const auto& entry : first->as_object().map)
            set_pair(form.fields, std::string(entry.key->view()), value_to_string(entry.value));
        s.body = std::move(form);
    } else if (name == "multipart") {
        if (!first || !first->is_object()) return fail(std::string("reqwest.multipart() requires an object argument"));
        MultipartBody body;
        for (const auto& entry : first->as_object().map)
            body.parts.emplace_back(std::string(entry.key->view()), multipart_part(entry.value));
        s.body = std::move(body);
    } else if (name == "query") {
        if (first) {
            if (!first->is_object()) return fail(std::string("The argument must be an object"));
            // Pairs are appended without looking for an equal name, unlike headers: query({a: 1})
            // followed by query({a: 2}) keeps both, in that order.
            for (const auto& entry : first->as_object().map)
                s.query.emplace_back(std::string(entry.key->view()), value_to_string(entry.value));
        }
    } else if (name == "timeout") {
        // A missing argument, zero or a negative count clears a timeout set by an earlier call.
        const std::int64_t ms = first ? value_to_int_lossy(*first) : 0;
        if (ms > 0) s.timeout_ms = static_cast<std::uint64_t>(ms);
        else s.timeout_ms.reset();
    } else if (name == "proxy") {
        // A missing or blank text removes an earlier proxy. Any other text is stored as given,
        // outer spaces included, and is not checked at this point.
        std::string text = display_text(first);
        if (is_blank(text)) s.proxy.reset();
        else s.proxy = std::move(text);
    } else if (name == "redirect_policy") {
        auto policy = redirect_policy(first);
        if (!policy) return fail(std::move(policy).error());
        s.redirect = policy.value();
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::optional<Result<Value>> reqwest_builder_call(const RequestSpec& spec, std::string_view name,
                                                  const std::vector<Value>& args) {
    // The changes go to a copy, so the value the method was called on keeps its description, and
    // other requests built from it are unaffected.
    RequestSpec copy = spec;
    // There are three outcomes to keep apart: an error from a builder, false for a name that is no
    // builder, and true for a changed copy. False becomes an empty optional, which lets the caller
    // tell an unknown name from a failed call. The error must be tested first, since the flag
    // exists only on success.
    auto applied = apply_builder(copy, name, args);
    if (!applied) return Result<Value>(fail(std::move(applied).error()));
    if (!*applied) return std::nullopt;
    return Result<Value>(reqwest_value(std::move(copy)));
}

}  // namespace qv
