// The MySQL worker threads.
#include "libs/mysql/mysql_worker.h"

#include <mysql.h>
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

namespace qv {
namespace {

constexpr auto kIdleExit = std::chrono::seconds(60);

// The mutex guards both the queue and the idle count. mysql_worker_submit() compares the two, so
// they must change under the same lock.
struct WorkerSet {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::size_t idle = 0;
};

WorkerSet& workers() {
    static WorkerSet* set = new WorkerSet;  // workers may outlive static destruction
    return *set;
}

void worker_loop() {
    pthread_setname_np(pthread_self(), "qv-mysql");
    mysql_thread_init();
    WorkerSet& set = workers();
    std::unique_lock<std::mutex> lock(set.mutex);
    for (;;) {
        ++set.idle;
        // The predicate is tested again at the timeout, so a job queued at the last moment is
        // still run. A false result means the queue is empty and the thread may end.
        const bool woke = set.wake.wait_for(lock, kIdleExit, [&] { return !set.jobs.empty(); });
        --set.idle;
        if (!woke) break;
        std::function<void()> job = std::move(set.jobs.front());
        set.jobs.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // Jobs report their own failures; nothing may end this thread.
        }
        // Destroys the job's captures before the lock is retaken, so their destructors do not run
        // under the queue's mutex.
        job = nullptr;
        lock.lock();
    }
    lock.unlock();
    mysql_thread_end();
}

}  // namespace

std::string mysql_exception_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown exception";
    }
}

void mysql_worker_submit(std::function<void()> job) {
    mysql_library_setup();
    WorkerSet& set = workers();
    std::lock_guard<std::mutex> lock(set.mutex);
    set.jobs.push_back(std::move(job));
    // The queue includes the job just added, and a notified worker counts as idle until it wakes.
    // With one idle worker, two quick submits compare 1 with 1 and then 1 with 2, so the second
    // starts a thread.
    if (set.idle >= set.jobs.size()) {
        set.wake.notify_one();
        return;
    }
    try {
        std::thread(worker_loop).detach();
    } catch (...) {
        // No new thread: the job waits for a busy worker to come free.
    }
}

}  // namespace qv
