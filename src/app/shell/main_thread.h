// The one way other threads reach GTK and WebKit: tasks queued in order and
// run on the thread that owns the main loop's context.
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>

typedef struct _GMainContext GMainContext;

namespace qv {

class MainThreadExecutor {
public:
    // The context whose owner runs the tasks (the default one when none).
    explicit MainThreadExecutor(GMainContext* context = nullptr);
    ~MainThreadExecutor();
    MainThreadExecutor(const MainThreadExecutor&) = delete;
    MainThreadExecutor& operator=(const MainThreadExecutor&) = delete;

    // Queues `task`; tasks run one at a time in the order they were posted,
    // never inside the call that posts them.
    void post(std::function<void()> task);

    // Runs `task` on the main thread and gives its result (or rethrows what
    // it threw); called on the main thread it runs at once. A task dropped
    // because the loop has ended throws std::future_error.
    template <class F>
    auto run_and_wait(F task) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        if (on_main_thread()) return task();
        auto promise = std::make_shared<std::promise<R>>();
        std::future<R> result = promise->get_future();
        // The task holds the only promise: dropped, it releases the waiter.
        post([promise = std::move(promise), task = std::move(task)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    task();
                    promise->set_value();
                } else {
                    promise->set_value(task());
                }
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        return result.get();
    }

    bool on_main_thread() const;

    // Drops the queued tasks and every later one (their waiters are
    // released with std::future_error); for the end of the loop.
    void close();

    struct Queue;  // shared with the sources that run its tasks

private:
    static int run_one(void* queue);
    GMainContext* context_;
    Queue* queue_;  // freed by the last of the executor and its pending runs
};

}  // namespace qv
