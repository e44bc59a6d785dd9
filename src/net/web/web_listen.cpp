/*
 * Starts a web service and returns its handle once the listener reports its port. The
 * configuration is read before the runtime lock is taken, so a bad one fails without touching
 * shared state; the spawned service then reports through `slot`, while `task` is what aborts it.
 */
#include "net/web/web_listen.h"

#include "net/runtime/net_runtime_state.h"
#include "net/web/web_service.h"
#include "net/web/web_site_config.h"
#include "runtime/net_handle.h"

namespace qv {

namespace {
constexpr auto kStartWait = std::chrono::seconds(10);
}  // namespace

Result<Value> web_listen(const Value& config, const std::string& script_dir, const std::string& project_root) {
    auto read = web_listen_config_read(config, script_dir, project_root);
    if (!read) return fail(std::move(read).error());
    WebListenConfig listen = std::move(read).value();
    // Copied now because `listen` is moved into the service below, and the address still needs the
    // host.
    const std::string host = listen.host;

    // Held until the service is registered, the start wait included.
    auto state = net_runtime_state().lock();
    if (!state) return fail(std::string(kNetRuntimeStatePoisoned));
    if (auto made = net_runtime_ensure(**state); !made) return fail(std::move(made).error());
    const std::uint64_t id = net_take_service_id(**state);
    auto task = std::make_shared<NetServiceTask>();
    auto slot = std::make_shared<WebStartSlot>();
    web_service_spawn(*(*state)->runtime, std::move(listen), task, slot);

    // Each outcome but a delivered success aborts the task, so a service that failed to start is
    // never registered.
    switch (slot->wait_for(kStartWait)) {
        case WebStartSlot::Wait::TimedOut:
            task->abort();
            return fail(std::string("Timeout waiting for the Web service listener to start"));
        case WebStartSlot::Wait::Closed:
            task->abort();
            return fail(std::string("The Web service listener startup failed"));
        case WebStartSlot::Wait::Delivered: break;
    }
    if (!slot->result()) {
        task->abort();
        return fail(slot->result().error());
    }
    (*state)->web_services[id] = task;
    // The port comes from the started listener's report, not from the configuration.
    const std::string address = host + ":" + std::to_string(slot->result().value());
    return net_handle_value(ValueKind::WebServer, StringObject::make(address), id);
}

}  // namespace qv
