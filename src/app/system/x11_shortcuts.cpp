/*
 * Grabs key combinations on the X display and forwards their presses and releases to the shortcut
 * state and the page's event sink. Registering and unregistering both go through one grab object,
 * opened by whichever comes first and kept for the facility's lifetime.
 */
#include "app/system/x11_shortcuts.h"

#include <mutex>

#include "platform/x11/x11_global_keys.h"

namespace qv {

namespace {

class X11ShortcutFacility final : public ShortcutFacility {
public:
    X11ShortcutFacility(ShortcutState& state, PageEventSink& sink) : state_(state), sink_(sink) {}

    Result<void> register_shortcut(const KeyCombination& combination) override {
        auto keys = grabs();
        if (!keys) return fail(std::move(keys).error());
        std::string error;
        if (!keys.value()->grab(combination, error)) return fail(std::move(error));
        return {};
    }

    Result<void> unregister_shortcut(const KeyCombination& combination) override {
        auto keys = grabs();
        if (!keys) return fail(std::move(keys).error());
        std::string error;
        if (!keys.value()->ungrab(combination, error)) return fail(std::move(error));
        return {};
    }

    // Stops at the first failure: with A, B, C where B fails, A is released and C is not tried.
    Result<void> unregister_shortcuts(const std::vector<KeyCombination>& combinations) override {
        for (const KeyCombination& combination : combinations)
            if (auto released = unregister_shortcut(combination); !released) return released;
        return {};
    }

private:
    // The mutex covers only the opening, so two first callers cannot open twice. The pointer stays
    // valid after the unlock because keys_ is not replaced once set. A failed open leaves it
    // empty, and the next call tries again.
    Result<X11GlobalKeys*> grabs() {
        std::lock_guard lock(mutex_);
        if (!keys_) {
            std::string error;
            keys_ = X11GlobalKeys::open(
                [this](std::uint32_t identity, bool pressed) { on_shortcut_event(state_, sink_, identity, pressed); },
                error);
            if (!keys_) return fail(std::move(error));
        }
        return keys_.get();
    }

    ShortcutState& state_;
    PageEventSink& sink_;
    std::mutex mutex_;
    std::unique_ptr<X11GlobalKeys> keys_;  // under mutex_ until opened
};

}  // namespace

std::unique_ptr<ShortcutFacility> x11_shortcut_facility(ShortcutState& state, PageEventSink& sink) {
    return std::make_unique<X11ShortcutFacility>(state, sink);
}

}  // namespace qv
