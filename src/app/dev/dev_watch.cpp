/*
 * Turns folder changes into reloads on a thread of its own. The folder watcher's callback only
 * queues messages in Shared; serve takes them out, skips those the plan finds irrelevant, waits
 * for quiet, calls dev_hot_reload and then plans again, because the configuration may have
 * changed. One mutex guards the queue and the stop flag, and a condition variable wakes the
 * thread. The application state has its own lock, held only while copying from it or swapping it.
 * Destroying DevWatch sets the flag, wakes the thread and joins it.
 */
#include "app/dev/dev_watch.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>
#include <variant>

#include "app/dev/dev_watch_setup.h"
#include "app/start/project_state.h"
#include "app/state/error_state.h"
#include "app/state/start_url.h"
#include "net/runtime/net_runtime_state.h"
#include "platform/dev_console.h"
#include "platform/folder_watch.h"
#include "platform/os_error.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// Sixteen characters, so after the cut to 15 in start the system shows it as qv-app-dev-watc.
constexpr std::string_view kDevWatchThreadName = "qv-app-dev-watch";

// A watcher's report: the changed paths, or its error's text.
using WatchMessage = std::variant<std::vector<fs::path>, std::string>;

// Copied out of the runtime so that reading files and setting up watches need not hold the state
// lock.
struct CopiedState {
    fs::path root;
    AppJson config;
    std::vector<std::string> app_args;
    // True only when the runtime's source is a DirectorySource; otherwise plan_dev_watch watches
    // no resource patterns.
    bool resources_from_folder = false;
};

Result<CopiedState, DesktopError> copy_state(AppState& state) {
    auto guard = lock_app_state(state);
    if (!guard) return fail(std::move(guard.error()));
    const AppRuntime& runtime = **guard;
    return CopiedState{runtime.project_root, app_config_clone(runtime.config), runtime.app_args,
                       std::holds_alternative<DirectorySource>(runtime.source)};
}

}  // namespace

// The new state and its start address are both ready before the swap, so a failure up to that
// point leaves the old runtime in place. The window is called last, with the state lock released,
// since each call waits for its answer.
Result<void, DesktopError> dev_hot_reload(AppState& state, const DevWatchWindow& window) {
    auto current = copy_state(state);
    if (!current) return fail(std::move(current.error()));
    const fs::path app_json = current->root / "app.json";
    // An app.json that cannot be read skips this test and is left to the loading below. Testing
    // before the services stop means that a refused reload leaves them running.
    if (auto fresh = read_app_json_file(app_json); fresh && fresh->window.transparent != current->config.window.transparent)
        return fail(DesktopError::config(
            "window.transparent can only be applied when creating the window; restart qv_app after changing it"));
    if (auto stopped = net_stop_services(); !stopped) return fail(DesktopError::runtime(stopped.error()));

    std::error_code error;
    // A missing app.json still yields a state, one carrying an error message, so the reload goes
    // on and opens the error page instead of failing.
    AppRuntime next = fs::exists(app_json, error)
                          ? load_project_state_with(current->root, current->config)
                          : project_error_state_keeping(current->root, "app.json does not exist: " + app_json.string(),
                                                        current->config);
    if (!next.error_message) next.app_args = current->app_args;
    auto url = app_start_url(next);
    if (!url) return fail(std::move(url.error()));
    // Copied before the swap, after which next holds the old runtime and no longer the new one.
    const std::optional<std::string> opened_error = next.error_message;
    const AppJson config = app_config_clone(next.config);
    {
        auto guard = lock_app_state(state);
        if (!guard) return fail(std::move(guard.error()));
        std::swap(**guard, next);
    }
    next = AppRuntime{};  // the old worker and folders go outside the lock
    set_dev_console(config.dev.console);
    if (auto applied = window.apply_options(config); !applied) return applied;
    if (auto opened = window.navigate(*url); !opened) return opened;
    if (opened_error)
        std::cout << "development-mode hot reload opened the error page: " << *opened_error << std::endl;
    else
        std::cout << "Development-mode hot reload complete" << std::endl;
    return {};
}

struct DevWatch::Shared {
    AppState& state;
    DevWatchWindow window;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<WatchMessage> messages;  // under mutex
    bool stopping = false;              // under mutex
    // Runs serve with a plain pointer to this object, so it must be joined before the object goes.
    std::thread thread;

    Shared(AppState& s, DevWatchWindow w) : state(s), window(std::move(w)) {}

    void push(WatchMessage message) {
        {
            std::lock_guard lock(mutex);
            messages.push_back(std::move(message));
        }
        // Notified after the mutex is released, so the woken thread does not have to wait for it.
        // One wake-up is enough, as only the watch thread waits here.
        wake.notify_one();
    }

    // The next message, waiting at most until `deadline` (none: without
    // limit); empty on time-out or stop.
    std::optional<WatchMessage> next(std::optional<std::chrono::steady_clock::time_point> deadline) {
        std::unique_lock lock(mutex);
        // Testing this under the mutex catches a message queued before the wait began and ignores
        // spurious wake-ups.
        const auto ready = [&] { return stopping || !messages.empty(); };
        if (deadline) wake.wait_until(lock, *deadline, ready);
        else wake.wait(lock, ready);
        // A stop wins over messages still queued; they are dropped unread.
        if (stopping || messages.empty()) return std::nullopt;
        WatchMessage message = std::move(messages.front());
        messages.pop_front();
        return message;
    }

    bool stopped() {
        std::lock_guard lock(mutex);
        return stopping;
    }

    // The watcher over the plan's folders. A changed folder list gets a new
    // watcher, made before the old one is dropped, so no change falls
    // between the two.
    Result<DevWatchPlan, DesktopError> set_up(std::unique_ptr<FolderWatcher>& watcher, WatchRoots& watched) {
        auto current = copy_state(state);
        if (!current) return fail(std::move(current.error()));
        auto plan = plan_dev_watch(current->root, current->config, current->resources_from_folder);
        if (!plan) return fail(std::move(plan.error()));
        // An unchanged folder list keeps the running watcher, but the new plan is still returned,
        // as its patterns or delay may differ.
        if (watcher && same_folders(plan->folders, watched)) return plan;
        std::unique_ptr<FolderWatcher> fresh;
        // The callback uses this object, which outlives the watcher: the watcher is local to
        // serve, and serve ends before the join in the destructor returns.
        const int made = FolderWatcher::create(
            [this](const FolderChange& change) {
                if (change.kind == FolderChangeKind::Error) return push(os_error_text(change.error));
                push(std::vector<fs::path>(change.paths.begin(), change.paths.end()));
            },
            fresh);
        if (made != 0) return fail(DesktopError::runtime("Failed to create file watcher: " + os_error_text(made)));
        // One folder that cannot be watched fails the whole pass. Only the fresh watcher is
        // dropped then; the caller's watcher and list are replaced together, after the last folder
        // succeeds.
        for (const auto& [key, folder] : plan->folders)
            if (const int added = fresh->watch(folder.path.string(), folder.recursive); added != 0)
                return fail(DesktopError::runtime("failed to watch `" + folder.path.string() + "`: " +
                                                  os_error_text(added)));
        watcher = std::move(fresh);
        watched = plan->folders;
        return plan;
    }

    static bool same_folders(const WatchRoots& a, const WatchRoots& b) {
        // Given both ends, std::equal also finds lists of different length unequal.
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
            return x.first == y.first && x.second.recursive == y.second.recursive;
        });
    }

    static bool relevant(const DevWatchPlan& plan, const WatchMessage& message) {
        const auto* paths = std::get_if<std::vector<fs::path>>(&message);
        // An error text is never relevant, so it is reported but starts no reload.
        return paths && watch_event_is_relevant(plan.settings, *paths);
    }

    static void report(const WatchMessage& message) {
        if (const auto* text = std::get_if<std::string>(&message))
            std::cerr << "File-watch event error: " << *text << std::endl;
    }

    // Served until stopped or a set-up pass fails.
    Result<void, DesktopError> serve() {
        std::unique_ptr<FolderWatcher> watcher;
        WatchRoots watched;
        auto plan = set_up(watcher, watched);
        if (!plan) return fail(std::move(plan.error()));
        while (true) {
            auto message = next(std::nullopt);
            // Without a deadline, an empty result can only mean stop.
            if (!message) return {};
            report(*message);
            if (!relevant(*plan, *message)) continue;
            const auto delay = std::chrono::milliseconds(plan->delay_millis);
            // Each further message, relevant or not, starts the quiet period anew. With a delay of
            // 500, changes at 0 and 300 ms lead to one reload at about 800 ms. A delay of 0
            // reloads at once.
            if (delay.count() > 0)
                while (auto more = next(std::chrono::steady_clock::now() + delay)) report(*more);
            // The loop above ends both on time-out and on stop, so the flag tells which it was.
            if (stopped()) return {};
            // A failed reload is only printed; watching goes on, so the next relevant change tries
            // again.
            if (auto reloaded = dev_hot_reload(state, window); !reloaded)
                std::cerr << "Development-mode hot reload failed: " << reloaded.error().display_text() << std::endl;
            // Planned again even after a failed reload. If this fails, serve returns the error and
            // the thread ends.
            plan = set_up(watcher, watched);
            if (!plan) return fail(std::move(plan.error()));
        }
    }
};

DevWatch::DevWatch(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

std::unique_ptr<DevWatch> DevWatch::start(AppState& state, DevWatchWindow window) {
    auto shared = std::make_shared<Shared>(state, std::move(window));
    try {
        shared->thread = std::thread([raw = shared.get()] {
            // The system keeps 15 characters of a thread name.
            pthread_setname_np(pthread_self(), std::string(kDevWatchThreadName).substr(0, 15).c_str());
            if (auto served = raw->serve(); !served)
                std::cerr << "Development-mode file watcher stopped: " << served.error().display_text() << std::endl;
        });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return std::unique_ptr<DevWatch>(new DevWatch(std::move(shared)));
}

DevWatch::~DevWatch() {
    {
        // Set under the mutex, because otherwise the flag could change between the thread's test
        // and its sleep, and the wake-up would be lost.
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->wake.notify_all();
    if (shared_->thread.joinable()) shared_->thread.join();
}

}  // namespace qv
