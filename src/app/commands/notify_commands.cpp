/*
 * Answers the page's notification commands and shows notifications through libnotify on a thread
 * kept for that. The two permission commands answer straight from the desktop permission check.
 * notify_show reads and checks its options on the calling thread, then posts a task to
 * NotificationThread, whose loop runs show_notification and gives the answer from there. The
 * handler shares ownership of that thread, so the loop lives as long as a copy of the handler
 * does.
 */
#include "app/commands/notify_commands.h"

#include <libnotify/notify.h>

#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "app/commands/command_support.h"
#include "app/commands/dispatcher.h"
#include "app/commands/option_fields.h"
#include "app/shell/main_thread.h"
#include "lang/white_space.h"

namespace qv {

namespace {

// A thread with a main context of its own, on which libnotify (which is not
// thread-safe) makes its calls and receives its signals.
class NotificationThread {
public:
    NotificationThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        std::promise<void> started;
        auto ready = started.get_future();
        thread_ = std::thread([this, &started] {
            // GDBus delivers signals to the context that was the thread's default when a proxy was
            // made, so this must come before the first libnotify call here.
            g_main_context_push_thread_default(context_);
            executor_.emplace(context_);
            started.set_value();
            g_main_loop_run(loop_);
            executor_->close();
            g_main_context_pop_thread_default(context_);
        });
        // Waits until executor_ has been built on the new thread; a post right after construction
        // would otherwise find it empty.
        ready.wait();
    }
    // The quit is a task of the loop itself: a quit called before the thread
    // has entered g_main_loop_run would be forgotten and the join would wait
    // for ever.
    ~NotificationThread() {
        GSource* quit = g_idle_source_new();
        g_source_set_callback(
            quit,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_, nullptr);
        g_source_attach(quit, context_);
        // Attaching gave the context its own reference, so the source lives on until
        // G_SOURCE_REMOVE drops it.
        g_source_unref(quit);
        // The thread uses executor_, loop_ and context_ until it returns, so they are released
        // only after the join.
        thread_.join();
        executor_.reset();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    NotificationThread(const NotificationThread&) = delete;
    NotificationThread& operator=(const NotificationThread&) = delete;

    void post(std::function<void()> task) { executor_->post(std::move(task)); }

private:
    // Declared before loop_ because members are initialised in this order and the loop is made
    // from the context.
    GMainContext* context_;
    GMainLoop* loop_;
    std::optional<MainThreadExecutor> executor_;
    std::thread thread_;
};

// On the notification thread.
Result<void> show_notification(const std::string& title, const std::string& body, const std::string& app_name) {
    // A failed start is not remembered: the next notification tries notify_init again.
    if (!notify_is_initted() && !notify_init(app_name.c_str()))
        return fail(std::string("Show system notification failed: the notification service could not be reached"));
    // notify_init takes a name only on the first start, so a title that has changed since is set
    // again here.
    notify_set_app_name(app_name.c_str());
    NotifyNotification* note = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    notify_notification_set_app_name(note, app_name.c_str());
    GError* error = nullptr;
    const bool shown = notify_notification_show(note, &error);
    g_object_unref(note);
    if (shown) return {};
    // The error may be unset even when showing failed, hence the fixed text.
    std::string text = error ? error->message : "the notification was not shown";
    if (error) g_error_free(error);
    return fail("Show system notification failed: " + text);
}

}  // namespace

void register_notify_commands(CommandDispatcher& dispatcher, const WindowCommandContext& context) {
    // The answer is JSON text, so the quotes belong to it: the page receives the string granted.
    const auto granted = [](const CommandCall&) -> Result<std::string> {
        if (auto ok = require_desktop_permission(); !ok) return fail(std::move(ok).error());
        return std::string("\"granted\"");
    };
    dispatcher.set_handler("notify_permission_state", immediate(granted));
    dispatcher.set_handler("notify_request_permission", immediate(granted));
    auto thread = std::make_shared<NotificationThread>();
    dispatcher.set_handler("notify_show", [context, thread](const CommandCall& call, const CommandResponder& responder) {
        auto fields = OptionFields::argument(call.args, "options");
        if (!fields) return responder.fail_with(std::move(fields).error());
        auto title = fields->text("title");
        if (!title) return responder.fail_with(std::move(title).error());
        auto body = fields->text("body");
        if (!body) return responder.fail_with(std::move(body).error());
        // Checked after the fields, so a malformed argument is reported before a missing
        // permission.
        if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
        auto app_name = running_app_title(*context.app);
        if (!app_name) return responder.fail_with(std::move(app_name).error());
        // A blank title gives way to the application's: "  " trims to nothing and app_name is
        // shown, while " Hi " is passed on untrimmed.
        std::string shown_title = trim_white_space(title.value()).empty() ? app_name.value() : title.value();
        // The task runs after this handler has returned, so it owns its texts and a copy of the
        // responder.
        thread->post([responder, shown_title = std::move(shown_title), body = std::move(body.value()),
                      app_name = std::move(app_name.value())] {
            auto shown = show_notification(shown_title, body, app_name);
            if (shown)
                responder.succeed("null");
            else
                responder.fail_with(std::move(shown).error());
        });
    });
}

}  // namespace qv
