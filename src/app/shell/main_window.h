// The application's one window, labelled "main": built hidden from the
// configuration, its pages served by the `qv` scheme, `window.qv` in every
// page, its close policy from ApiState.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/api_state.h"
#include "app/commands/page_events.h"
#include "app/shell/invocation_worker.h"
#include "app/shell/page_bridge.h"
#include "app/shell/page_load.h"
#include "app/shell/permission_table.h"
#include "app/shell/profile_folder.h"
#include "app/shell/qv_scheme.h"
#include "bundle/app_json.h"
#include "bundle/desktop_error.h"
#include "bundle/icon_image.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace qv {

class MainThreadExecutor;

struct MainWindowOptions {
    std::string title;
    AppJson config;
    std::string entry_url;
    std::optional<RgbaImage> icon;
    bool development = false;
    std::string engine_identifier = "dev.qv.app";
    EnvironmentReader environment;  // the process environment when empty
    // Origins whose pages stay in the window besides "qv://app".
    std::vector<std::string> extra_origins;
    ResourceCallback resources;
    CommandCallback commands;
    ApiState* api = nullptr;  // the close policy; none: every close goes through
    std::function<void()> enable_default_tray;
    std::function<void()> release_worker;  // when the close goes through
    std::function<void()> closed;          // after the window is gone; quits the loop when empty
    // Opens an address with the system's default handler (GIO when empty).
    std::function<void(const std::string& url)> open_externally;
};

class MainWindow final : public PageEventSink {
public:
    // On the main thread; the executor and `worker` (which runs the page's
    // commands) outlive the window, and `worker` is stopped before the
    // window goes.
    static Result<std::unique_ptr<MainWindow>, DesktopError> create(MainWindowOptions options,
                                                                    MainThreadExecutor& executor,
                                                                    InvocationWorker& worker);
    ~MainWindow() override;

    // Any thread; only the window labelled "main" is served.
    void send(std::string_view window_label, std::string_view name, std::string_view payload_json) override;

    // The rest on the main thread.
    GtkWindow* window() const { return window_; }
    WebKitWebView* view() const { return view_; }
    WebKitWebContext* context() const { return context_; }
    const ProfileChoice& profile() const { return profile_; }
    void navigate(const std::string& url);
    // A hot reload: the title and the window section applied again (the
    // size in logical pixels; transparency stays as the window was built).
    void apply_config(const std::string& title, const WindowConfig& config);
    // Reloads the page when `url` resolves to its address, else replaces it
    // by `url`; `done` gets the evaluation's outcome.
    void open_again(const std::string& url, std::function<void(bool ok, std::string text)> done);
    void open_devtools();
    // Runs `body` as the body of an async function in the page and gives its
    // result as JSON text, or the error's message.
    void evaluate(const std::string& body, std::function<void(bool ok, std::string text)> done);
    // Files dropped on the window, as the page is told of them.
    void files_dropped(const std::vector<std::string>& paths);

private:
    MainWindow(MainWindowOptions options, MainThreadExecutor& executor, InvocationWorker& worker);
    Result<void, DesktopError> build();
    void connect_signals();
    PageLoadWindow page_load_window();
    std::vector<std::string> own_origins() const;

    friend struct MainWindowSignals;  // the toolkit's signal handlers

    MainWindowOptions options_;
    MainThreadExecutor& executor_;
    InvocationWorker& worker_;
    PageLoadState load_state_;
    ProfileChoice profile_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    std::string diverted_;  // the top frame load stopped last, whose failure shows no error page
    // Set false when the window goes; the pointer itself never changes, so
    // other threads may copy it.
    const std::shared_ptr<std::atomic<bool>> alive_;
    // Resources are read apart from commands, so that a slow command never
    // holds up the page's files.
    InvocationWorker resource_worker_{"qv-app-resource"};
};

}  // namespace qv
