/*
 * Compares request descriptions and wraps them as the payload of a Reqwest value. A JSON body is
 * the one place where a description holds a script value, so held_parts and drop_held deal with
 * that alone.
 */
#include "net/http_client/reqwest_request.h"

namespace qv {
namespace {

// Equal indexes mean both hold the same alternative, so the std::get calls cannot throw. Fields
// and parts compare in order: a=1, b=2 differs from b=2, a=1. Two absent bodies reach the last
// return and are equal.
bool bodies_equal(const RequestBody& a, const RequestBody& b) {
    if (a.index() != b.index()) return false;
    if (const auto* x = std::get_if<TextBody>(&a)) return x->text == std::get<TextBody>(b).text;
    if (const auto* x = std::get_if<JsonBody>(&a)) return value_structural_equal(x->value, std::get<JsonBody>(b).value);
    if (const auto* x = std::get_if<FormBody>(&a)) return x->fields == std::get<FormBody>(b).fields;
    if (const auto* x = std::get_if<MultipartBody>(&a)) return x->parts == std::get<MultipartBody>(b).parts;
    return true;
}

}  // namespace

bool request_specs_equal(const RequestSpec& a, const RequestSpec& b) {
    return a.url == b.url && a.method == b.method && a.headers == b.headers && a.query == b.query &&
           a.timeout_ms == b.timeout_ms && a.proxy == b.proxy && a.redirect == b.redirect &&
           a.cookie_store == b.cookie_store && bodies_equal(a.body, b.body);
}

Ref<ServicePayload> ReqwestPayload::clone() const { return make_ref<ReqwestPayload>(spec); }

bool ReqwestPayload::equals(const ServicePayload& other) const {
    const auto* o = dynamic_cast<const ReqwestPayload*>(&other);
    return o && request_specs_equal(spec, o->spec);
}

void ReqwestPayload::held_parts(HeldParts& out) const {
    if (const auto* json = std::get_if<JsonBody>(&spec.body)) out.value(json->value);
}

// The body stays a JsonBody, now with a default Value, so the reference to the held value is
// released without changing the alternative.
void ReqwestPayload::drop_held() noexcept {
    if (auto* json = std::get_if<JsonBody>(&spec.body)) json->value = Value();
}

Value reqwest_value(RequestSpec spec) {
    return Value::service(ValueKind::Reqwest, make_ref<ReqwestPayload>(std::move(spec)));
}

// The cast is unchecked: pass only a Reqwest value, and keep it alive while the reference is in
// use.
const RequestSpec& request_spec_of(const Value& reqwest) {
    return static_cast<const ReqwestPayload*>(reqwest.as_service())->spec;
}

}  // namespace qv
