// The started "qv-app-vm" worker as the runtime record and the callers of
// `qv_call` share it: its thread and the sending side of its call queue,
// each behind a lock of its own.
#pragma once

#include <chrono>
#include <future>
#include <optional>

#include "app/state/vm_call.h"
#include "net/runtime/guarded_state.h"
#include "platform/large_stack_thread.h"

namespace qv {

class VmWorkerHandle {
public:
    // `calls` is the worker's queue; `ended` becomes ready when the
    // worker's body has returned.
    VmWorkerHandle(JoinableThread thread, std::shared_ptr<VmCallChannel> calls, std::shared_future<void> ended);
    VmWorkerHandle(const VmWorkerHandle&) = delete;
    VmWorkerHandle& operator=(const VmWorkerHandle&) = delete;
    // Releases the worker.
    ~VmWorkerHandle();

    // Absent once the worker is released: calls are then refused.
    GuardedState<std::optional<VmCallSender>> sender;
    GuardedState<JoinableThread> thread;

    // Drops the stored sender and closes the queue (a call about to send
    // then hears that the worker has exited), then joins the thread, which
    // serves every call still queued first. The locks are taken one after
    // the other; a poisoned one is skipped, and the queue closes all the
    // same. On the worker's own thread (its last call's answer let the
    // handle go) the thread is left to end by itself.
    void release();
    // The same, waiting at most `limit` for the worker to end (a call that
    // never returns holds it); past that the thread is left to end with the
    // process, and the answer is false.
    bool release_within(std::chrono::nanoseconds limit);

private:
    std::shared_ptr<VmCallChannel> calls_;
    std::shared_future<void> ended_;
    void drop_sender();
    JoinableThread take_thread();
};

}  // namespace qv
