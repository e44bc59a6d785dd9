#include "app/shell/main_thread.h"

#include <glib.h>

namespace qv {

// Only the queue's address passes through GLib; everything in it is read
// and written under its mutex.
struct MainThreadExecutor::Queue {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;  // under mutex
    int scheduled_runs = 0;                   // under mutex
    bool closed = false;                      // under mutex
    bool executor_gone = false;               // under mutex
};

MainThreadExecutor::MainThreadExecutor(GMainContext* context)
    : context_(context ? g_main_context_ref(context) : g_main_context_ref(g_main_context_default())),
      queue_(new Queue) {}

MainThreadExecutor::~MainThreadExecutor() {
    close();
    bool last = false;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->executor_gone = true;
        last = queue_->scheduled_runs == 0;
    }
    if (last) delete queue_;
    g_main_context_unref(context_);
}

bool MainThreadExecutor::on_main_thread() const { return g_main_context_is_owner(context_); }

// Each posted task schedules one run; every run takes the oldest task, so
// the order is the order of posting whatever order GLib runs the sources in.
int MainThreadExecutor::run_one(void* data) {
    auto* queue = static_cast<Queue*>(data);
    std::function<void()> task;
    bool last = false;
    {
        std::lock_guard lock(queue->mutex);
        --queue->scheduled_runs;
        if (!queue->tasks.empty()) {
            task = std::move(queue->tasks.front());
            queue->tasks.pop_front();
        }
        last = queue->executor_gone && queue->scheduled_runs == 0;
    }
    if (last) delete queue;
    if (task) task();
    return G_SOURCE_REMOVE;
}

void MainThreadExecutor::post(std::function<void()> task) {
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->closed) return;  // the task (and any waiter's promise) goes here
        queue_->tasks.push_back(std::move(task));
        ++queue_->scheduled_runs;
    }
    if (on_main_thread()) {
        // g_main_context_invoke_full would run it at once on this thread.
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, run_one, queue_, nullptr);
        g_source_attach(source, context_);
        g_source_unref(source);
    } else {
        g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, run_one, queue_, nullptr);
    }
}

void MainThreadExecutor::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->closed = true;
        dropped.swap(queue_->tasks);
    }
}

}  // namespace qv
