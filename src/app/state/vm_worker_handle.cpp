/*
 * Ends the worker in a fixed order: the stored sender goes and the queue closes first, because a
 * join on an open queue could wait without end, and then the thread is taken out and joined or
 * detached.
 */
#include "app/state/vm_worker_handle.h"

#include <utility>

namespace qv {

VmWorkerHandle::VmWorkerHandle(JoinableThread worker, std::shared_ptr<VmCallChannel> calls,
                               std::shared_future<void> ended)
    : sender(std::in_place, VmCallSender(calls)),
      thread(std::move(worker)),
      calls_(std::move(calls)),
      ended_(std::move(ended)) {}

VmWorkerHandle::~VmWorkerHandle() { release(); }

void VmWorkerHandle::drop_sender() {
    // Declared outside the lock's scope, so the sender is destroyed after the lock is released.
    std::optional<VmCallSender> taken;
    if (auto locked = sender.lock()) taken = std::exchange(**locked, std::nullopt);
    calls_->close();
}

JoinableThread VmWorkerHandle::take_thread() {
    JoinableThread worker;
    if (auto locked = thread.lock()) worker = std::move(**locked);
    return worker;
}

void VmWorkerHandle::release() {
    drop_sender();
    JoinableThread worker = take_thread();
    if (worker.is_current()) worker.detach();
    else worker.join();
}

bool VmWorkerHandle::release_within(std::chrono::nanoseconds limit) {
    drop_sender();
    JoinableThread worker = take_thread();
    // The own-thread test comes first, since the worker waiting for its own end would only use up
    // the limit.
    const bool ended =
        !worker.is_current() && ended_.valid() && ended_.wait_for(limit) == std::future_status::ready;
    // The body has already returned here, so the join waits only for the thread to exit.
    if (ended) worker.join();
    else worker.detach();
    return ended;
}

}  // namespace qv
