// A page-event sink that exists before the window and outlives it: commands
// registered before the window is built send through it, and once the
// window is gone their events are dropped.
#pragma once

#include <mutex>

#include "app/commands/page_events.h"

namespace qv {

class EventForwarder final : public PageEventSink {
public:
    // Any thread; `target` must stay alive until detach() has returned.
    void attach(PageEventSink* target) {
        std::lock_guard lock(mutex_);
        target_ = target;
    }
    // After it returns no send reaches the old target.
    void detach() { attach(nullptr); }

    void send(std::string_view window_label, std::string_view name, std::string_view payload_json) override {
        std::lock_guard lock(mutex_);
        if (target_) target_->send(window_label, name, payload_json);
    }

private:
    std::mutex mutex_;
    PageEventSink* target_ = nullptr;  // under mutex_
};

}  // namespace qv
