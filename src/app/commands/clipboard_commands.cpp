/*
 * Serves the clipboard commands through GTK, whose calls must run on the main thread. Handlers
 * check the desktop permission where they are called, then post the GTK work to the executor and
 * answer from there. Reading takes one more step, since GTK delivers the text later through a
 * callback. Native callers use a blocking write instead, which shares the same setter.
 */
#include "app/commands/clipboard_commands.h"

#include <gtk/gtk.h>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <future>
#include <memory>

#include "app/commands/command_support.h"
#include "app/commands/dispatcher.h"
#include "app/shell/main_thread.h"

namespace qv {

namespace {

GtkClipboard* system_clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// Wraps a command that takes no arguments. A refused permission is answered at once and nothing is
// posted; otherwise the responder is copied into the posted task, because the handler returns
// before that task has to run.
CommandHandler permitted(const WindowCommandContext& context, std::function<void(const CommandResponder&)> on_main) {
    return [context, on_main = std::move(on_main)](const CommandCall&, const CommandResponder& responder) {
        if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
        context.executor->post([on_main, responder] { on_main(responder); });
    };
}

std::string json_text(std::string_view text) { return boost::json::serialize(boost::json::string(text)); }

void set_system_clipboard_text(const std::string& text) {
    GtkClipboard* clipboard = system_clipboard();
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);  // a clipboard manager keeps it after the program ends
}

}  // namespace

// Blocks until the main thread has set the text, which is why capturing `text` by reference is
// sound. Called on the main thread it would wait for itself.
Result<void> write_clipboard_text(MainThreadExecutor& executor, const std::string& text) {
    try {
        executor.run_and_wait([&] { set_system_clipboard_text(text); });
        return {};
    } catch (const std::future_error&) {
        return fail(std::string("Write clipboard text failed: the event loop has ended"));
    }
}

void register_clipboard_commands(CommandDispatcher& dispatcher, const WindowCommandContext& context) {
    dispatcher.set_handler("clipboard_read_text", permitted(context, [](const CommandResponder& responder) {
                               // No text on the clipboard (empty, or only other
                               // kinds of content) gives the empty text.
                               gtk_clipboard_request_text(
                                   system_clipboard(),
                                   [](GtkClipboard*, const gchar* text, gpointer data) {
                                       // Takes over the heap copy made for this request, so it is
                                       // freed once the answer is sent. The copy is needed because
                                       // the callback can run after the posted task has returned.
                                       std::unique_ptr<CommandResponder> responder(static_cast<CommandResponder*>(data));
                                       responder->succeed(json_text(text ? text : ""));
                                   },
                                   new CommandResponder(responder));
                           }));
    dispatcher.set_handler("clipboard_write_text", [context](const CommandCall& call, const CommandResponder& responder) {
        // Arguments are read before the permission check, so a missing "text" is reported even
        // when the permission would be refused.
        auto text = call.args.text("text");
        if (!text) return responder.fail_with(std::move(text).error());
        if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
        context.executor->post([responder, text = std::move(text.value())] {
            set_system_clipboard_text(text);
            responder.succeed("null");
        });
    });
    dispatcher.set_handler("clipboard_clear", permitted(context, [](const CommandResponder& responder) {
                               // Taking the clipboard and letting it go leaves it with no owner: empty.
                               GtkClipboard* clipboard = system_clipboard();
                               // GTK gives up only a clipboard that this program owns, so clearing
                               // without first setting a text would leave another program's
                               // content in place.
                               gtk_clipboard_set_text(clipboard, "", 0);
                               gtk_clipboard_clear(clipboard);
                               responder.succeed("null");
                           }));
}

}  // namespace qv
