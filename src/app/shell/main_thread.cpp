#include "app/shell/main_thread.h"

#include <glib.h>

namespace qv {

struct MainThreadExecutor::Queue {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;  // under mutex
    bool closed = false;                      // under mutex
};

namespace {

void release_queue(void* queue) { delete static_cast<std::shared_ptr<MainThreadExecutor::Queue>*>(queue); }

}  // namespace

MainThreadExecutor::MainThreadExecutor(GMainContext* context)
    : context_(context ? g_main_context_ref(context) : g_main_context_ref(g_main_context_default())),
      queue_(std::make_shared<Queue>()) {}

MainThreadExecutor::~MainThreadExecutor() {
    close();
    g_main_context_unref(context_);
}

bool MainThreadExecutor::on_main_thread() const { return g_main_context_is_owner(context_); }

// Each posted task schedules one run; every run takes the oldest task, so
// the order is the order of posting whatever order GLib runs the sources in.
int MainThreadExecutor::run_one(void* queue) {
    auto& shared = *static_cast<std::shared_ptr<Queue>*>(queue);
    std::function<void()> task;
    {
        std::lock_guard lock(shared->mutex);
        if (shared->tasks.empty()) return G_SOURCE_REMOVE;
        task = std::move(shared->tasks.front());
        shared->tasks.pop_front();
    }
    task();
    return G_SOURCE_REMOVE;
}

void MainThreadExecutor::post(std::function<void()> task) {
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->closed) return;  // the task (and any waiter's promise) goes here
        queue_->tasks.push_back(std::move(task));
    }
    auto* ref = new std::shared_ptr<Queue>(queue_);
    if (on_main_thread()) {
        // g_main_context_invoke_full would run it at once on this thread.
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, run_one, ref, release_queue);
        g_source_attach(source, context_);
        g_source_unref(source);
    } else {
        g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, run_one, ref, release_queue);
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
