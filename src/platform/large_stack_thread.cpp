/*
 * Runs work on pthreads whose stack size the caller chooses, in three ways: detached, waited for
 * on the spot, or held by a `JoinableThread`. Each start passes a job through the one void pointer
 * pthread_create allows, and an entry function without captures unpacks it. Exceptions are caught
 * inside the entry, and only `run_on_thread_with_stack` carries them back to its caller.
 */
#include "platform/large_stack_thread.h"

#include <pthread.h>

#include <exception>
#include <memory>
#include <utility>

#include "platform/thread_name.h"

namespace qv {

namespace {

// Starts `entry(arg)` on a thread with a stack of `stack_bytes`.
bool start_thread(std::size_t stack_bytes, void* (*entry)(void*), void* arg, pthread_t& thread) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    // A stack size the system refuses, such as one below its minimum, stops the start before any
    // thread exists. The attributes are destroyed either way, as the running thread does not need
    // them.
    const bool started =
        pthread_attr_setstacksize(&attr, stack_bytes) == 0 && pthread_create(&thread, &attr, entry, arg) == 0;
    pthread_attr_destroy(&attr);
    return started;
}

}  // namespace

bool start_detached_thread(std::size_t stack_bytes, std::function<void()> work) {
    auto job = std::make_unique<std::function<void()>>(std::move(work));
    auto entry = [](void* arg) -> void* {
        // The thread takes ownership at once, so the job is freed even when the work throws.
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
    // Ownership passes only after a successful start; on failure the unique_ptr still frees the
    // job. The thread may already have deleted it by now, so the job must not be touched here,
    // only let go.
    job.release();
    pthread_detach(thread);
    return true;
}

bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
    // Lives on the caller's stack and merely points at `work`, which is sound because the join
    // below keeps this frame alive until the thread has ended.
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
    // False means the work never ran, so the caller may still run it in another way.
    if (!start_thread(stack_bytes, entry, &job, thread)) return false;
    pthread_join(thread, nullptr);
    // The join has completed, so `escaped` is read without a lock, and the exception continues on
    // the caller's thread.
    if (job.escaped) std::rethrow_exception(job.escaped);
    return true;
}

// `thread_` holds the handle as an unsigned long, so a wider pthread_t would be cut short.
static_assert(sizeof(pthread_t) <= sizeof(unsigned long));

// The source is left as not started, so its destructor does not detach the thread that has moved
// here.
JoinableThread::JoinableThread(JoinableThread&& other) noexcept
    : thread_(other.thread_), started_(std::exchange(other.started_, false)) {}

JoinableThread& JoinableThread::operator=(JoinableThread&& other) noexcept {
    if (this != &other) {
        // A thread already held is let go to run on by itself, not waited for.
        detach();
        thread_ = other.thread_;
        started_ = std::exchange(other.started_, false);
    }
    return *this;
}

JoinableThread::~JoinableThread() { detach(); }

// Gives 0 or the error number of the pthread call that failed. A thread held before is detached
// first, and that stays so even when the new start fails.
int JoinableThread::start(std::size_t stack_bytes, std::string_view name, std::function<void()> work) {
    detach();
    struct Job {
        // An owned copy, since the caller's view may be gone before the new thread reads its name.
        std::string name;
        std::function<void()> work;
    };
    auto job = std::make_unique<Job>(Job{std::string(name), std::move(work)});
    auto entry = [](void* arg) -> void* {
        std::unique_ptr<Job> owned(static_cast<Job*>(arg));
        set_current_thread_name(owned->name);
        try {
            owned->work();
        } catch (...) {
            // Nothing escapes a thread's edge.
        }
        return nullptr;
    };
    pthread_attr_t attr;
    if (int failed = pthread_attr_init(&attr); failed != 0) return failed;
    int failed = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread{};
    if (failed == 0) failed = pthread_create(&thread, &attr, entry, job.get());
    pthread_attr_destroy(&attr);
    if (failed != 0) return failed;
    job.release();
    thread_ = static_cast<unsigned long>(thread);
    started_ = true;
    return 0;
}

// False once the thread has been joined, detached or moved away, even when asked from that thread.
bool JoinableThread::is_current() const noexcept {
    return started_ && pthread_equal(static_cast<pthread_t>(thread_), pthread_self()) != 0;
}

void JoinableThread::join() {
    if (!started_) return;
    // Cleared before the wait, so a later `join`, `detach` or destructor does nothing; a pthread
    // must not be joined or detached twice.
    started_ = false;
    pthread_join(static_cast<pthread_t>(thread_), nullptr);
}

void JoinableThread::detach() {
    if (!started_) return;
    started_ = false;
    pthread_detach(static_cast<pthread_t>(thread_));
}

}  // namespace qv
