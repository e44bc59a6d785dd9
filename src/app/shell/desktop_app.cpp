/*
 * Starts the toolkit, builds one DesktopApp that owns the states, the dispatcher and the window,
 * runs the main loop and then ends the process. A page call comes in through a window's command
 * callback, passes the access check in invoke and goes on to the dispatcher, whose handlers the
 * constructor registered before the main window existed. Resource requests go through serve
 * instead. Handlers and callbacks keep references to members or the object's address, so the
 * object must stay in place. The clean-up takes things down by hand in a fixed order, because the
 * process ends without running destructors.
 */
#include "app/shell/desktop_app.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>

#include "app/commands/dispatcher.h"
#include "app/dev/dev_watch.h"
#include "app/shell/access_check.h"
#include "app/state/start_url.h"
#include "app/shell/app_context.h"
#include "app/shell/desktop_commands.h"
#include "app/shell/event_forwarder.h"
#include "app/shell/gtk_loop.h"
#include "app/shell/invocation_worker.h"
#include "app/shell/main_thread.h"
#include "app/shell/main_window.h"
#include "app/shell/overlay_windows.h"
#include "app/shell/clipboard_image.h"
#include "app/shell/protocol_handler.h"
#include "app/commands/background_commands.h"
#include "app/commands/clipboard_commands.h"
#include "app/commands/dialog_commands.h"
#include "app/commands/notify_commands.h"
#include "app/commands/screen_commands.h"
#include "app/commands/tray_commands.h"
#include "app/commands/window_commands.h"
#include "app/commands/shortcut_commands.h"
#include "app/system/x11_shortcuts.h"
#include "app/shell/startup_failure.h"
#include "app/commands/project_commands.h"
#include "app/state/app_icon.h"
#include "platform/large_stack_thread.h"

namespace qv {

namespace {

// A script call that never returns holds its worker; closing waits this
// long for it, then the process ends with the worker still running.
constexpr auto kWorkerReleaseLimit = std::chrono::seconds(2);
// A hot reload waits this long for the page to take its new address.
constexpr auto kReloadNavigationLimit = std::chrono::seconds(10);
constexpr std::size_t kContextStackBytes = std::size_t{8} << 20;
// These two commands are answered in invoke itself and never reach the dispatcher.
constexpr std::string_view kEventListen = "plugin:event|listen";
constexpr std::string_view kEventUnlisten = "plugin:event|unlisten";

// std::_Exit runs no destructors and no atexit handlers, so threads still at work do not meet
// destroyed globals. It need not flush streams either, hence the flushes here.
[[noreturn]] void end_process(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

// The generated context, built on a thread of its own with an 8 MiB stack.
ShellContext build_context_on_thread(const std::string& entry_url) {
    // Only an entry outside the local pages passes its origin to the context; an address that
    // yields no origin passes none.
    std::optional<std::string> origin = url_origin_text(entry_url);
    if (origin && *origin == kLocalPagesOrigin) origin.reset();
    ShellContext context;
    try {
        // A false return is reported with the reason in errno; an exception out of the call ends
        // the process with the same status, 101.
        if (!run_on_thread_with_stack(kContextStackBytes, [&] { context = build_app_context(origin); })) {
            std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(errno) << std::endl;
            end_process(101);
        }
    } catch (...) {
        std::cerr << "the generated application context panicked during creation" << std::endl;
        end_process(101);
    }
    return context;
}

// The window cannot open: the user is told (a box too when a display
// opens, since an application started from a file manager has no terminal)
// and the start ends with status 1.
[[noreturn]] void fail_to_start(const DesktopError& error) {
    report_startup_failure(error);
    end_process(1);
}

// Members are built in the order of their declaration. services_ binds references to app_, api_
// and production_ and takes a share of events_, so those four must stay declared above it.
class DesktopApp {
public:
    DesktopApp(StartState start, ShellContext context)
        : app_{GuardedState<AppRuntime>(std::move(start.runtime)), start.development},
          context_(std::move(context)),
          services_{app_, api_, production_, events_, info_context()} {
        register_desktop_commands(dispatcher_, services_);
        background_ = register_background_commands(dispatcher_, production_, *events_,
                                                   [this] { return app_data_name(app_); });
        register_project_commands(dispatcher_, app_, ProjectRestartHooks{[this] { release_streams_and_processes(); }, {}, {}});
        register_screen_tools();
        register_window_tools();
    }

    Result<void, DesktopError> open_window(const std::string& entry_url);
    void run_until_closed() { run_main_loop(); }
    [[noreturn]] void clean_up_and_exit();

private:
    InfoContext info_context();
    MainWindowOptions window_options(const std::string& entry_url);
    ResourceResponse serve(std::string_view uri);
    void invoke(std::string_view name, const boost::json::value& args, std::string_view label,
                std::string_view frame_url, const CommandResponder& responder) const;
    void release_worker();
    void release_streams_and_processes();
    void register_screen_tools();
    void register_window_tools();
    DevWatchWindow dev_watch_window();

    AppState app_;
    ApiState api_;
    ProductionState production_;
    std::shared_ptr<EventForwarder> events_ = std::make_shared<EventForwarder>();
    ShellContext context_;
    MainThreadExecutor executor_;
    // The name has 13 characters, within the worker's limit of 15.
    InvocationWorker invoker_{"qv-app-invoke"};
    CommandDispatcher dispatcher_;
    DesktopServices services_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<DevWatch> dev_watch_;
    ScreenState screen_;
    ShortcutState shortcuts_;
    // Never destroyed: a selection session's detached thread may still use
    // them when the loop ends, and the process ends right after.
    OverlayWindows* overlays_ = nullptr;
    ShortcutFacility* shortcut_keys_ = nullptr;
    WindowCommandContext window_tools_;
    std::shared_ptr<BackgroundCommands> background_;
    // Mutable because invoke is const, atomic because calls run on the invocation worker as well
    // as on the main thread.
    mutable std::atomic<std::uint64_t> event_listeners_{0};
};

// Called while the constructor is still initialising members, so the lambdas keep only the
// object's address and lock app_ each time they are called.
InfoContext DesktopApp::info_context() {
    InfoContext info;
    info.app_version = [this]() -> Result<std::string> {
        auto guard = lock_app_state(app_);
        if (!guard) return fail(guard.error().display_text());
        return (**guard).config.app.version;
    };
    info.app_args = [this]() -> Result<std::vector<std::string>> {
        auto guard = lock_app_state(app_);
        if (!guard) return fail(guard.error().display_text());
        return (**guard).app_args;
    };
    // Leaving the loop lets run_app_window go on to clean_up_and_exit; quit_at_once ends the
    // process with status 0 and skips that clean-up.
    info.request_quit = [] {
        quit_main_loop();
        return true;
    };
    info.quit_at_once = [] { end_process(0); };
    return info;
}

// What the request reads of the record is copied under the lock; the file
// is read after it is released.
ResourceResponse DesktopApp::serve(std::string_view uri) {
    AppSource source;
    std::string mode, entry;
    std::optional<std::string> error_page;
    {
        auto guard = lock_app_state(app_);
        if (!guard) return protocol_state_unavailable(guard.error());
        const AppRuntime& runtime = **guard;
        source = runtime.source;
        mode = runtime.config.app.mode;
        entry = runtime.config.app.entry;
        error_page = runtime.error_page;
    }
    return app_protocol_respond(uri, ProtocolView{source, mode, entry, error_page});
}

// On the invocation worker, or on the main thread for an immediate command:
// the access check and the look-up wait for nothing.
void DesktopApp::invoke(std::string_view name, const boost::json::value& args, std::string_view label,
                        std::string_view frame_url, const CommandResponder& responder) const {
    // Checked before the name is compared with anything, so the two event commands need permission
    // just as dispatched ones do.
    auto allowed = check_command_access(context_.permissions, name, label, frame_url);
    if (!allowed) return responder.fail_with(std::move(allowed.error()));
    // Page events reach every listener of the page; a subscription only
    // needs its id.
    if (name == kEventListen) return responder.succeed(std::to_string(++event_listeners_));
    // No listener was recorded for the id, so there is nothing to remove.
    if (name == kEventUnlisten) return responder.succeed("null");
    if (!dispatcher_.invoke(name, args, label, responder))
        responder.fail_with("Command " + std::string(name) + " not allowed by ACL");
}

void DesktopApp::release_worker() {
    std::shared_ptr<VmWorkerHandle> handle;
    // The handle is shared, so a copy outlives the lock, and other users of app_ are not held up
    // during a wait of up to two seconds. Without a lock or a worker there is no wait.
    if (auto guard = lock_app_state(app_)) handle = (**guard).vm_worker;
    if (handle) handle->release_within(kWorkerReleaseLimit);
}

void DesktopApp::register_screen_tools() {
    // Calls from overlay windows take the same route as the main window's, access check included.
    const CommandCallback commands = [this](std::string_view name, const boost::json::value& args,
                                            std::string_view label, std::string_view frame_url,
                                            const CommandResponder& responder) {
        invoke(name, args, label, frame_url, responder);
    };
    // window_ is still empty here, so the web context is looked up on demand; the answer is null
    // until open_window has stored the window.
    overlays_ = new OverlayWindows(executor_, invoker_, commands,
                                   [this]() -> WebKitWebContext* { return window_ ? window_->context() : nullptr; });
    ScreenToolsContext screen;
    screen.overlays = overlays_;
    screen.write_clipboard_text = [this](const std::string& text) { return write_clipboard_text(executor_, text); };
    screen.write_clipboard_image = [this](const MonitorImage& image) { return write_clipboard_image(executor_, image); };
    register_screen_commands(dispatcher_, screen_, std::move(screen));
    // Ownership is given up here, so the reference registered on the next line stays valid until
    // the process ends.
    shortcut_keys_ = x11_shortcut_facility(shortcuts_, *events_).release();
    register_shortcut_commands(dispatcher_, shortcuts_, *shortcut_keys_);
}

// The window, tray, dialog, clipboard and notification commands reach the
// window on the main thread only.
void DesktopApp::register_window_tools() {
    // The getter reads window_ at each call, so it gives null before open_window has succeeded and
    // after the clean-up has reset it.
    window_tools_ = WindowCommandContext{&executor_, &api_, &app_, [this] { return window_.get(); }, [] { quit_main_loop(); }};
    register_window_commands(dispatcher_, window_tools_);
    register_tray_commands(dispatcher_, window_tools_);
    register_dialog_commands(dispatcher_, window_tools_);
    register_clipboard_commands(dispatcher_, window_tools_);
    register_notify_commands(dispatcher_, window_tools_);
}

// Streams cancelled and managed processes stopped with their children,
// before the window (their events' sink) goes or a new engine starts.
void DesktopApp::release_streams_and_processes() { background_->exit_cleanup(); }

MainWindowOptions DesktopApp::window_options(const std::string& entry_url) {
    MainWindowOptions options;
    {
        auto guard = lock_app_state(app_);
        // If the lock fails, the title, config and icon keep their defaults and the window is
        // still created.
        if (guard) {
            const AppRuntime& runtime = **guard;
            options.title = runtime.config.app.title;
            options.config = app_config_clone(runtime.config);
            const auto exists = [&](std::string_view path) { return app_source_exists(runtime.source, path); };
            const auto read = [&](std::string_view path) { return app_source_read(runtime.source, path); };
            // Both lambdas refer to the record itself, so the icon has to be resolved while the
            // guard is held.
            if (auto icon = resolve_app_icon(runtime.config, exists, read)) options.icon = std::move(*icon);
        }
    }
    options.entry_url = entry_url;
    options.development = app_.development;
    // An entry served from elsewhere adds its origin to those of the window; the local pages'
    // origin is not added again.
    if (auto origin = url_origin_text(entry_url); origin && *origin != kLocalPagesOrigin)
        options.extra_origins.push_back(*origin);
    options.resources = [this](std::string_view uri) { return serve(uri); };
    options.commands = [this](std::string_view name, const boost::json::value& args, std::string_view label,
                              std::string_view frame_url, const CommandResponder& responder) {
        invoke(name, args, label, frame_url, responder);
    };
    options.api = &api_;
    // Relies on window_tools_, which the constructor has filled by the time open_window asks for
    // the options.
    options.enable_default_tray = default_tray_enabler(window_tools_);
    options.release_worker = [this] { release_worker(); };
    options.closed = [] { quit_main_loop(); };
    return options;
}

// The reload's requests to the window, each waiting for the main thread.
DevWatchWindow DesktopApp::dev_watch_window() {
    const auto gone = [] { return DesktopError::webview("the window is gone"); };
    DevWatchWindow window;
    window.apply_options = [this, gone](const AppJson& config) -> Result<void, DesktopError> {
        try {
            // The references captured here stay valid because this thread waits until the task has
            // run or been dropped.
            executor_.run_and_wait([&] { window_->apply_config(config.app.title, config.window); });
            return {};
        } catch (const std::future_error&) {
            // Closing the executor destroys a queued task together with the promise this thread
            // waits on, which shows up here as a future_error.
            return fail(gone());
        }
    };
    window.navigate = [this, gone](const std::string& url) -> Result<void, DesktopError> {
        // Shared because the page may answer after this caller has stopped waiting, and the
        // callback then still needs a promise to set. Sharing also makes the lambdas copyable, as
        // std::function requires.
        auto outcome = std::make_shared<std::promise<Result<void, DesktopError>>>();
        auto answer = outcome->get_future();
        executor_.post([this, url, outcome] {
            window_->open_again(url, [outcome](bool ok, std::string text) {
                if (ok) outcome->set_value({});
                else outcome->set_value(fail(DesktopError::webview(std::move(text))));
            });
        });
        // Ten seconds without an answer are reported like a lost window. A dropped callback makes
        // the future ready at once, and get() then throws.
        if (answer.wait_for(kReloadNavigationLimit) != std::future_status::ready) return fail(gone());
        try {
            return answer.get();
        } catch (const std::future_error&) {
            return fail(gone());
        }
    };
    return window;
}

// window_ is stored before hot reload starts, since the reload's requests dereference it. On
// failure it stays empty and the forwarder has no target.
Result<void, DesktopError> DesktopApp::open_window(const std::string& entry_url) {
    auto window = MainWindow::create(window_options(entry_url), executor_, invoker_);
    if (!window) return fail(std::move(window.error()));
    window_ = std::move(*window);
    events_->attach(window_.get());
    if (app_.development) dev_watch_ = DevWatch::start(app_, dev_watch_window());
    return {};
}

// Tasks still queued for the main thread are dropped first, so nothing
// waiting on it (a command, a reload) can hold the threads joined next.
void DesktopApp::clean_up_and_exit() {
    executor_.close();
    invoker_.stop();
    dev_watch_.reset();
    if (auto guard = lock_api_state(api_)) (**guard).watchers.clear();
    release_streams_and_processes();
    // The forwarder holds a bare pointer to the window, so it must let go before the window is
    // destroyed; events sent later are dropped.
    events_->detach();
    window_.reset();
    // Finds the worker through app_, so it has to come before the record is swapped out.
    release_worker();
    // The swap moves the record's destruction out of the lock. The explicit assignment is needed
    // because end_process never returns, so the destructor of this local would not run.
    AppRuntime last;
    if (auto guard = lock_app_state(app_)) std::swap(**guard, last);
    last = AppRuntime{};  // its temporary folders go now
    end_process(0);
}

}  // namespace

Result<void, DesktopError> run_app_window(StartState start, const std::string& entry_url) {
    // The toolkit gets a made-up argument list holding just a program name; the application's own
    // arguments are kept in the runtime record.
    int argc = 1;
    char program[] = "qv_app";
    char* arguments[] = {program, nullptr};
    char** argv = arguments;
    // fail_to_start ends the process with status 1, so neither this failure nor the window's below
    // comes back to the caller.
    if (auto ready = init_gtk_toolkit(argc, argv); !ready) fail_to_start(DesktopError::toolkit(ready.error()));
    ShellContext context = build_context_on_thread(entry_url);
    // Held on the heap at a fixed address, which the callbacks made in the constructor have
    // captured.
    auto app = std::make_unique<DesktopApp>(std::move(start), std::move(context));
    if (auto opened = app->open_window(entry_url); !opened) fail_to_start(opened.error());
    app->run_until_closed();
    app->clean_up_and_exit();
}

}  // namespace qv
