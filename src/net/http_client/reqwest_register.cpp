// Registers the reqwest module: the constructor, the Reqwest kind and the
// pool's figures for the runtime statistics.
#include <variant>

#include "net/http_client/http_client_pool.h"
#include "net/http_client/http_client_settings.h"
#include "net/http_client/reqwest_module.h"
#include "vm/calls_methods.h"
#include "vm/registry.h"
#include "vm/runtime_stats.h"

namespace qv {
namespace {

HttpStatsFigures http_figures() {
    HttpStatsFigures f;
    const HttpPoolFigures pool = http_client_pool_figures();
    f.pool_started = pool.started;
    f.entries = pool.entries;
    f.counters = http_client_counters().figures();
    const Result<HttpClientSettings>& settings = http_client_settings();
    if (!settings) {
        f.config = fail(settings.error());
    } else {
        HttpSettingsFigures s;
        s.enabled = settings.value().enabled;
        s.pool_limit = settings.value().pool_limit;
        s.idle_ttl_ms = settings.value().idle_ttl_ms;
        s.slow_ms = settings.value().slow_ms;
        f.config = s;
    }
    return f;
}

}  // namespace

CallResult builtin_reqwest(Vm& vm, const Chunk&, std::vector<Value>& args, std::uint64_t pc) {
    if (args.empty()) return fail(vm.runtime_error("reqwest() requires a URL argument", pc));
    RequestSpec spec;
    spec.url = value_to_string(args[0]);
    return reqwest_value(std::move(spec));
}

CallResult reqwest_method(Vm& vm, const Chunk&, const Value& receiver, std::string_view name,
                          std::vector<Value>& args, std::uint64_t pc) {
    // The capability was checked by the dispatcher.
    if (!receiver.as_service())
        return fail(vm.runtime_error("reqwest has no method `" + std::string(name) + "`", pc));
    // The receiver stays alive (and unchanged) while the call runs.
    const Value keep = receiver;
    const RequestSpec& spec = request_spec_of(keep);
    if (name == "send") {
        // A file part is a file read, which needs what every file read needs.
        if (const auto* multipart = std::get_if<MultipartBody>(&spec.body))
            for (const auto& [part_name, part] : multipart->parts)
                if (std::holds_alternative<MultipartFile>(part))
                    if (auto allowed = vm.require_capability(Capability::Fs, pc); !allowed)
                        return fail(std::move(allowed).error());
        return method_text_result(vm, reqwest_send(spec), pc);
    }
    if (auto built = reqwest_builder_call(spec, name, args)) return method_text_result(vm, std::move(*built), pc);
    return fail(vm.runtime_error("reqwest has no method `" + std::string(name) + "`", pc));
}

void register_reqwest(Registry& r) {
    r.add_module("reqwest", ValueKind::Reqwest, builtin_reqwest, reqwest_method, Capability::Http);
    stats_providers().http = http_figures;
}

}  // namespace qv
