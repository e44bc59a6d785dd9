#include "app/commands/clipboard_commands.h"

#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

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

GtkClipboard* system_clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

CommandHandler permitted(const WindowCommandContext& context, std::function<void(const CommandResponder&)> on_main) {
    return [context, on_main = std::move(on_main)](const CommandCall&, const CommandResponder& responder) {
        if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
        context.executor->post([on_main, responder] { on_main(responder); });
    };
}

std::string json_text(std::string_view text) { return boost::json::serialize(boost::json::string(text)); }

Result<std::string> app_title(AppState& app) {
    auto runtime = lock_app_state(app);
    if (!runtime) return fail(runtime.error().display_text());
    return (*runtime)->config.app.title;
}

// A thread with a main context of its own, on which libnotify (which is not
// thread-safe) makes its calls and receives its signals.
class NotificationThread {
public:
    NotificationThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        std::promise<void> started;
        auto ready = started.get_future();
        thread_ = std::thread([this, &started] {
            g_main_context_push_thread_default(context_);
            executor_.emplace(context_);
            started.set_value();
            g_main_loop_run(loop_);
            executor_->close();
            g_main_context_pop_thread_default(context_);
        });
        ready.wait();
    }
    ~NotificationThread() {
        g_main_loop_quit(loop_);
        thread_.join();
        executor_.reset();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    NotificationThread(const NotificationThread&) = delete;
    NotificationThread& operator=(const NotificationThread&) = delete;

    void post(std::function<void()> task) { executor_->post(std::move(task)); }

private:
    GMainContext* context_;
    GMainLoop* loop_;
    std::optional<MainThreadExecutor> executor_;
    std::thread thread_;
};

// On the notification thread.
Result<void> show_notification(const std::string& title, const std::string& body, const std::string& app_name) {
    if (!notify_is_initted() && !notify_init(app_name.c_str()))
        return fail(std::string("Show system notification failed: the notification service could not be reached"));
    notify_set_app_name(app_name.c_str());
    NotifyNotification* note = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    notify_notification_set_app_name(note, app_name.c_str());
    GError* error = nullptr;
    const bool shown = notify_notification_show(note, &error);
    g_object_unref(note);
    if (shown) return {};
    std::string text = error ? error->message : "the notification was not shown";
    if (error) g_error_free(error);
    return fail("Show system notification failed: " + text);
}

}  // namespace

void register_clipboard_commands(CommandDispatcher& dispatcher, const WindowCommandContext& context) {
    dispatcher.set_handler("clipboard_read_text", permitted(context, [](const CommandResponder& responder) {
                               // No text on the clipboard (empty, or only other
                               // kinds of content) gives the empty text.
                               gtk_clipboard_request_text(
                                   system_clipboard(),
                                   [](GtkClipboard*, const gchar* text, gpointer data) {
                                       std::unique_ptr<CommandResponder> responder(static_cast<CommandResponder*>(data));
                                       responder->succeed(json_text(text ? text : ""));
                                   },
                                   new CommandResponder(responder));
                           }));
    dispatcher.set_handler("clipboard_write_text", [context](const CommandCall& call, const CommandResponder& responder) {
        auto text = call.args.text("text");
        if (!text) return responder.fail_with(std::move(text).error());
        if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
        context.executor->post([responder, text = std::move(text.value())] {
            GtkClipboard* clipboard = system_clipboard();
            gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
            gtk_clipboard_store(clipboard);  // a clipboard manager keeps it after the program ends
            responder.succeed("null");
        });
    });
    dispatcher.set_handler("clipboard_clear", permitted(context, [](const CommandResponder& responder) {
                               // Taking the clipboard and letting it go leaves it with no owner: empty.
                               GtkClipboard* clipboard = system_clipboard();
                               gtk_clipboard_set_text(clipboard, "", 0);
                               gtk_clipboard_clear(clipboard);
                               responder.succeed("null");
                           }));
}

void register_notify_commands(CommandDispatcher& dispatcher, const WindowCommandContext& context) {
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
        if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
        auto app_name = app_title(*context.app);
        if (!app_name) return responder.fail_with(std::move(app_name).error());
        std::string shown_title = trim_white_space(title.value()).empty() ? app_name.value() : title.value();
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
