// A web service on the network runtime: it builds its routing tree, reads
// its TLS files, binds its listener, prints its banner, reports how its
// start went through a one-shot start slot, and then accepts connections
// until its task is aborted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lang/result.h"
#include "net/runtime/net_runtime_state.h"
#include "net/runtime/net_service_task.h"
#include "net/web/web_site_config.h"
#include "runtime/io_runtime.h"

namespace qv {

// The one start result crossing from the service to the waiting script
// thread: the port it listens on, or the start error.
class WebStartSlot {
public:
    enum class Wait { Delivered, TimedOut, Closed };
    // The first result counts; later ones are dropped.
    void deliver(Result<std::uint16_t> result);
    // The service ended without a result.
    void close();
    Wait wait_for(std::chrono::milliseconds limit);
    // After Delivered.
    const Result<std::uint16_t>& result() const { return *result_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Result<std::uint16_t>> result_;
    bool closed_ = false;
};

// Starts the service on the runtime's first loop and returns at once; it
// reports through `slot` and ends through `task`. Its connections are
// spread over the runtime's loops in turn.
void web_service_spawn(NetRuntime& runtime, WebListenConfig config, std::shared_ptr<NetServiceTask> task,
                       std::shared_ptr<WebStartSlot> slot);

// "Port {} is already in use; close the program using it" for an address in
// use, else "Failed to start Web service listener on `{}`: {}".
std::string web_listener_error_text(std::string_view address, std::uint16_t port, bool address_in_use,
                                    std::string_view description);

// The address text the listener binds: the host, bracketed when it is an
// IPv6 address without brackets, ":" and the port.
std::string web_listen_address_text(std::string_view host, std::uint16_t port);

}  // namespace qv
