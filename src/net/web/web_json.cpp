/*
 * Hands both JSON conversions to shared converters, so a change there also changes what web
 * requests see; only the lookup in `web` is done here.
 */
#include "net/web/web_json.h"

#include "net/http_client/reqwest_json.h"
#include "vm/methods_string_json.h"
#include "vm/vm.h"

namespace qv {

// The HTTP client's request bodies follow the same rules.
std::string web_value_to_json(const Value& value) { return reqwest_value_to_json(value); }

std::optional<Value> web_json_to_value(std::string_view json) { return json_text_to_value(json); }

std::optional<Value> web_global_member(const Vm& vm, std::string_view name) {
    const Value* web = vm.peek_global("web");
    if (!web || !web->is_object()) return std::nullopt;
    const Value* member = web->as_object().map.find(name);
    if (!member) return std::nullopt;
    // Copied out because `member` points into the Vm's own map.
    return *member;
}

}  // namespace qv
