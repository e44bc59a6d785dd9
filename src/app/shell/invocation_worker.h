// The thread on which page calls run, so that the main thread only hands
// them over and answers them later.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace qv {

class InvocationWorker {
public:
    // `thread_name`: at most 15 characters (the system's limit).
    explicit InvocationWorker(const char* thread_name);
    // Runs the task in hand, drops the queued ones and joins.
    ~InvocationWorker();
    InvocationWorker(const InvocationWorker&) = delete;
    InvocationWorker& operator=(const InvocationWorker&) = delete;

    // Tasks run one at a time in order; false once stopped.
    bool submit(std::function<void()> task);
    void stop();

private:
    void run(const char* thread_name);
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;  // under mutex_
    bool stopping_ = false;                    // under mutex_
    std::thread thread_;
};

}  // namespace qv
