/*
 * Starts a worker thread and blocks until it has answered through a promise. The call channel is
 * shared by the worker and the returned handle, and a second promise tells when the worker's body
 * has ended. On a failed start the thread is joined before the error is returned, so a handle is
 * made only for a worker that answered with success.
 */
#include "app/worker/vm_worker_start.h"

#include <future>

#include "app/worker/app_vm_worker.h"
#include "platform/os_error.h"

namespace qv {

Result<std::shared_ptr<VmWorkerHandle>, DesktopError> start_vm_worker(std::string source_text,
                                                                      std::string display_path, std::string root) {
    auto calls = std::make_shared<VmCallChannel>(kVmCallQueueCapacity);
    std::promise<VmInitResult> started;
    std::future<VmInitResult> answer = started.get_future();
    // The start record is moved into the thread only once it runs.
    auto start = std::make_shared<AppVmStart>(
        AppVmStart{std::move(source_text), std::move(display_path), std::move(root), calls, std::move(started)});
    auto ended = std::make_shared<std::promise<void>>();
    std::shared_future<void> worker_ended = ended->get_future().share();
    JoinableThread thread;
    // The promise is kept by the thread's work alone: it is ready, or
    // broken, once the body has returned.
    auto body = [start, ended]() mutable {
        app_vm_worker(std::move(*start));
        ended->set_value();
    };
    if (int failed = thread.start(kVmWorkerStackBytes, "qv-app-vm", std::move(body)); failed != 0)
        return fail(DesktopError::runtime("Failed to create QV VM worker: " + os_error_text(failed)));
    // This thread must hold neither record while it waits: if the worker ends without answering,
    // its promise is then destroyed and `get` throws `future_error` instead of waiting for ever.
    start.reset();
    ended.reset();

    // Only a start value; `get` below replaces it or throws.
    VmInitResult result = fail(std::string());
    try {
        result = answer.get();
    } catch (const std::future_error&) {
        thread.join();
        return fail(
            DesktopError::runtime("QV VM worker did not return an initialization result after startup"));
    }
    if (!result) {
        thread.join();
        return fail(DesktopError::runtime(std::move(result).error()));
    }
    return std::make_shared<VmWorkerHandle>(std::move(thread), std::move(calls), std::move(worker_ended));
}

}  // namespace qv
