/*
 * Runs submitted tasks one after another on a single thread. submit and run share the queue under
 * the mutex, and stop ends the loop after the current task.
 */
#include "app/shell/invocation_worker.h"

#include <pthread.h>

namespace qv {

InvocationWorker::InvocationWorker(const char* thread_name) : thread_([this, thread_name] { run(thread_name); }) {}

InvocationWorker::~InvocationWorker() { stop(); }

bool InvocationWorker::submit(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

void InvocationWorker::stop() {
    // Dropped tasks are destroyed after the lock is released, so their destructors may call submit
    // or stop.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(tasks_);
    }
    wake_.notify_one();
    // A task that calls stop() must not join its own thread.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void InvocationWorker::run(const char* thread_name) {
    pthread_setname_np(pthread_self(), thread_name);
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (stopping_) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Run without the lock, so others can submit meanwhile.
        task();
    }
}

}  // namespace qv
