// The process-wide asynchronous I/O runtime that library operations (TCP,
// UDP, WebSocket, MySQL, the HTTP client) run on while the calling script
// thread sleeps until they end.
//
// The runtime is `workers` threads named "qv-io", each running an event loop
// (an io_context) of its own, made on first use and never stopped. An
// operation is a function that starts asynchronous work on the loop it is
// given (the loops take operations in turn) and reports its result through
// `done` exactly once, from any thread. The header names the context only by
// a forward declaration: operations are written in .cpp files that include
// Asio themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lang/result.h"

namespace boost::asio {
class io_context;
}

namespace qv {

using IoContext = boost::asio::io_context;

// Read once from QV_IO_WORKERS, QV_IO_BLOCKING_WORKERS, QV_IO_BLOCKING_QUEUE,
// QV_IO_TIMEOUT_MS and QV_IO_SHUTDOWN_TIMEOUT_MS, in that order; the first
// invalid variable makes the whole record its error text.
struct IoRuntimeConfig {
    std::uint64_t workers = 0;
    std::uint64_t blocking_workers = 0;
    std::uint64_t blocking_queue = 0;
    std::uint64_t timeout_ms = 0;
    std::uint64_t shutdown_timeout_ms = 0;  // carried and reported only: nothing is ever shut down
};
Result<IoRuntimeConfig> io_settings_from_env();
// The blocking pool's settings if it exists, else the runtime's, else a fresh reading.
Result<IoRuntimeConfig> io_settings_current();
// `timeout_ms` of io_settings_current; 30 seconds when that is an error.
std::chrono::milliseconds io_default_timeout();

struct IoCounters {
    std::atomic<std::uint64_t> active{0};     // waited for, or spawned and not ended
    std::atomic<std::uint64_t> completed{0};  // waited for with a result; spawned and ended
    std::atomic<std::uint64_t> failed{0};     // waited for with an error, refusals and time-outs included
    std::atomic<std::uint64_t> timeouts{0};   // stopped by with_io_timeout
    std::atomic<std::uint64_t> rejected{0};   // refused because the runtime could not be made
};
IoCounters& io_counters();

class IoRuntime;
// Made on first use; its creation error is kept and returned ever after.
Result<IoRuntime*> io_runtime_get();
// Whether it has been made successfully; never makes it.
bool io_runtime_started();
// The loop the next operation or connection goes to: each in turn.
IoContext& io_runtime_next_loop(IoRuntime& runtime);
const IoRuntimeConfig& io_runtime_config(const IoRuntime& runtime);

// Told when an operation has lost to its time limit: the operation then
// stops its sockets and timers. Handlers run on the thread that cancels, so
// they should post their work to wherever the operation's objects live.
class IoCancellation {
public:
    // Runs `handler` now when already cancelled.
    void on_cancel(std::function<void()> handler);
    bool cancelled() const;
    void cancel();

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::vector<std::function<void()>> handlers_;
};

// Threads that run an asynchronous runner of their own (an io_context of
// another service) are marked while they serve it: a synchronous wait there
// would hold up every operation of that runner, so io_block_on refuses.
class IoRunnerThreadScope {
public:
    IoRunnerThreadScope() noexcept;
    ~IoRunnerThreadScope();
    IoRunnerThreadScope(const IoRunnerThreadScope&) = delete;
    IoRunnerThreadScope& operator=(const IoRunnerThreadScope&) = delete;

private:
    bool outer_;
};

// The operations' untyped form; the typed templates below wrap it.
using IoPayload = std::shared_ptr<void>;
using IoFinish = std::function<void(Result<IoPayload>)>;
using IoStart = std::function<void(IoContext&, const std::shared_ptr<IoCancellation>&, IoFinish)>;
Result<IoPayload> io_block_on_erased(IoStart start);
Result<void> io_spawn_erased(IoStart start);
IoStart with_io_timeout_erased(std::chrono::milliseconds limit, IoStart start);

template <class T>
using IoDone = std::function<void(Result<T>)>;
// `T` is the operation's result type (not void: use std::monostate).
template <class T>
using IoOperation = std::function<void(IoContext&, const std::shared_ptr<IoCancellation>&, IoDone<T>)>;

namespace io_detail {

template <class T>
IoStart erase(IoOperation<T> operation) {
    return [operation = std::move(operation)](IoContext& context, const std::shared_ptr<IoCancellation>& cancel,
                                              IoFinish finish) {
        operation(context, cancel, [finish = std::move(finish)](Result<T> result) {
            if (!result) return finish(fail(std::move(result).error()));
            finish(IoPayload(std::make_shared<T>(std::move(result.value()))));
        });
    };
}

template <class T>
Result<T> typed(Result<IoPayload> result) {
    if (!result) return fail(std::move(result).error());
    return std::move(*std::static_pointer_cast<T>(result.value()));
}

}  // namespace io_detail

// Runs the operation to its end while the calling thread sleeps; the
// runtime's workers do the work and wake it. Refused on a thread that runs
// an asynchronous runner (a "qv-io" worker among them).
template <class T>
Result<T> io_block_on(IoOperation<T> operation) {
    return io_detail::typed<T>(io_block_on_erased(io_detail::erase<T>(std::move(operation))));
}

// Starts the operation as background work of the runtime and returns at
// once; its result is dropped.
template <class T>
Result<void> io_spawn(IoOperation<T> operation) {
    return io_spawn_erased(io_detail::erase<T>(std::move(operation)));
}

// The operation, or "Asynchronous I/O task execution exceeded {} milliseconds"
// when `limit` runs out first; the operation is then cancelled.
template <class T>
IoOperation<T> with_io_timeout(std::chrono::milliseconds limit, IoOperation<T> operation) {
    IoStart start = with_io_timeout_erased(limit, io_detail::erase<T>(std::move(operation)));
    return [start = std::move(start)](IoContext& context, const std::shared_ptr<IoCancellation>& cancel,
                                      IoDone<T> done) {
        start(context, cancel,
              [done = std::move(done)](Result<IoPayload> result) { done(io_detail::typed<T>(std::move(result))); });
    };
}

}  // namespace qv
