// The way background work (stream tasks, process readers and watchers)
// reaches the window: a sink that can be shut once the application ends, so
// that a reader still draining a pipe never calls into a window that is gone.
#pragma once

#include <mutex>
#include <string_view>

#include "app/commands/page_events.h"

namespace qv {

class PageEventGate final : public PageEventSink {
public:
    explicit PageEventGate(PageEventSink& sink) : sink_(&sink) {}
    void send(std::string_view window_label, std::string_view name, std::string_view payload_json) override {
        std::lock_guard lock(mutex_);
        if (sink_) sink_->send(window_label, name, payload_json);
    }
    // Later events are dropped; returns after any send in progress ended.
    void close() {
        std::lock_guard lock(mutex_);
        sink_ = nullptr;
    }

private:
    std::mutex mutex_;
    PageEventSink* sink_;  // null once closed
};

}  // namespace qv
