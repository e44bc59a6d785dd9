// The screen-selection overlay windows on GTK and WebKitGTK: one undecorated
// window above the others per monitor, showing the captured image under the
// overlay page, in the main window's web context (its profile and its `qv`
// scheme).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "app/commands/screen_session.h"
#include "app/shell/page_bridge.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GtkWindow GtkWindow;

namespace qv {

class MainThreadExecutor;
class InvocationWorker;

// The overlay page's start-up script: `window.__QV_SCREEN_OVERLAY__.invoke`
// for the four overlay commands alone.
std::string_view screen_overlay_startup_script();

class OverlayWindows final : public OverlayHost {
public:
    // `context` gives the main window's web context, on the main thread.
    // The executor and the worker outlive this; calls come from any thread
    // but the main one.
    OverlayWindows(MainThreadExecutor& executor, InvocationWorker& worker, CommandCallback commands,
                   std::function<WebKitWebContext*()> context);
    ~OverlayWindows() override;

    Result<void> create(const OverlaySpec& spec, std::function<void()> gone) override;
    Result<void> set_position(const std::string& label, std::int32_t x, std::int32_t y) override;
    Result<void> set_size(const std::string& label, std::uint32_t width, std::uint32_t height) override;
    Result<void> show(const std::string& label) override;
    void focus(const std::string& label) override;
    std::vector<std::string> labels_with_prefix(const std::string& prefix) override;
    bool exists(const std::string& label) override;
    void request_close(const std::string& label) override;

    struct Overlay;  // one window, main thread only

private:
    Result<void> on_window(const std::string& label, const std::function<void(GtkWindow*)>& action);

    MainThreadExecutor& executor_;
    InvocationWorker& worker_;
    CommandCallback commands_;
    std::function<WebKitWebContext*()> context_;
    std::map<std::string, Overlay*> windows_;  // main thread only
};

}  // namespace qv
