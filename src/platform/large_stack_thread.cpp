#include "platform/large_stack_thread.h"

#include <pthread.h>

#include <exception>
#include <memory>

namespace qv {

namespace {

// Starts `entry(arg)` on a thread with a stack of `stack_bytes`.
bool start_thread(std::size_t stack_bytes, void* (*entry)(void*), void* arg, pthread_t& thread) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    const bool started =
        pthread_attr_setstacksize(&attr, stack_bytes) == 0 && pthread_create(&thread, &attr, entry, arg) == 0;
    pthread_attr_destroy(&attr);
    return started;
}

}  // namespace

bool start_detached_thread(std::size_t stack_bytes, std::function<void()> work) {
    auto job = std::make_unique<std::function<void()>>(std::move(work));
    auto entry = [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(arg));
        try {
            (*owned)();
        } catch (...) {
            // Nothing escapes a thread's edge.
        }
        return nullptr;
    };
    pthread_t thread;
    if (!start_thread(stack_bytes, entry, job.get(), thread)) return false;
    job.release();
    pthread_detach(thread);
    return true;
}

bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
    struct Job {
        const std::function<void()>* work;
        std::exception_ptr escaped;
    } job{&work, nullptr};
    auto entry = [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        try {
            (*j->work)();
        } catch (...) {
            j->escaped = std::current_exception();
        }
        return nullptr;
    };
    pthread_t thread;
    if (!start_thread(stack_bytes, entry, &job, thread)) return false;
    pthread_join(thread, nullptr);
    if (job.escaped) std::rethrow_exception(job.escaped);
    return true;
}

}  // namespace qv
