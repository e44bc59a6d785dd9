/*
 * Registers the file and message dialog commands and runs them as GTK dialogs. A handler decodes
 * and checks its arguments at once, then posts the widget work to the context's executor. The
 * posted work builds a dialog, connects its response and returns without waiting. The response
 * callback turns the user's choice into JSON text and answers the responder it has carried along,
 * after which the dialog is destroyed.
 */
#include "app/commands/dialog_commands.h"

#include <gtk/gtk.h>

#include <sys/stat.h>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "app/commands/command_support.h"
#include "app/commands/dialog_options.h"
#include "app/commands/dispatcher.h"
#include "app/shell/main_thread.h"
#include "app/shell/main_window.h"
#include "lang/white_space.h"

namespace qv {

namespace {

enum class FileDialogKind { OpenFile, OpenFiles, OpenDir, SaveFile };

// stat follows links, so a link to a folder counts as one; a path that cannot be examined does
// not.
bool is_folder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A null result is acceptable to GTK: the dialog then simply has no parent window.
GtkWindow* owner(const WindowCommandContext& context) {
    MainWindow* window = context.main_window ? context.main_window() : nullptr;
    return window ? window->window() : nullptr;
}

// Shown as a dialog of its own; `answer` gets the response and the dialog.
void show(GtkWidget* dialog, std::function<void(GtkDialog*, int)> answer) {
    using Answer = std::function<void(GtkDialog*, int)>;
    // The callback has no place for captures, so the answer lives on the heap as the signal's
    // data. GLib frees it through the notifier when the connection goes away, whether or not a
    // response ever came.
    g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                              (*static_cast<Answer*>(data))(dialog, response);
                              // Destroyed only after the answer has run, because the answer still
                              // reads the choice from the chooser.
                              gtk_widget_destroy(GTK_WIDGET(dialog));
                          }),
                          new Answer(std::move(answer)), [](gpointer data, GClosure*) { delete static_cast<Answer*>(data); },
                          GConnectFlags(0));
    // Returns at once with the dialog on screen; no nested main loop is run, unlike with
    // gtk_dialog_run.
    gtk_window_present(GTK_WINDOW(dialog));
}

// GTK gives a null name for a choice that has no local path.
Result<std::string> path_text(const char* filename) {
    if (!filename) return fail(std::string("Convert file path failed: the choice is not a local file"));
    return absolute_path_text(filename);
}

// The dialog's choice: a text, a list of texts, or null when cancelled.
std::string file_answer(GtkFileChooser* chooser, FileDialogKind kind, int response, const CommandResponder& responder,
                        bool& failed) {
    // When `failed` comes back true the responder has already been given the error, and the caller
    // must not report success. Otherwise the returned string is finished JSON text.
    failed = false;
    // Cancel, Escape and closing the window arrive as other responses, and they count as a
    // cancelled choice, not as an error.
    if (response != GTK_RESPONSE_ACCEPT) return "null";
    if (kind == FileDialogKind::OpenFiles) {
        boost::json::array list;
        // Both the list and the names in it belong to the caller, hence the full free after the
        // loop.
        GSList* names = gtk_file_chooser_get_filenames(chooser);
        std::string error;
        for (GSList* item = names; item; item = item->next) {
            auto text = path_text(static_cast<const char*>(item->data));
            // The first error is kept and the loop runs on. One path that cannot be converted
            // refuses the whole selection, so the page never gets a partial list.
            if (!text && error.empty()) error = text.error();
            if (text) list.emplace_back(text.value());
        }
        g_slist_free_full(names, g_free);
        if (!error.empty()) {
            failed = true;
            responder.fail_with(error);
            return {};
        }
        return boost::json::serialize(list);
    }
    gchar* name = gtk_file_chooser_get_filename(chooser);
    // path_text returns a string of its own, so the GTK name can be freed before the result is
    // looked at; g_free accepts null.
    auto text = path_text(name);
    g_free(name);
    if (!text) {
        failed = true;
        responder.fail_with(text.error());
        return {};
    }
    return boost::json::serialize(boost::json::string(text.value()));
}

void open_file_dialog(const WindowCommandContext& context, FileDialogKind kind, const FileDialogOptions& options,
                      const CommandResponder& responder) {
    const GtkFileChooserAction action = kind == FileDialogKind::OpenDir    ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                        : kind == FileDialogKind::SaveFile ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                                           : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* accept = kind == FileDialogKind::SaveFile ? "_Save" : kind == FileDialogKind::OpenDir ? "_Select" : "_Open";
    const char* title = kind == FileDialogKind::SaveFile    ? "Save File"
                        : kind == FileDialogKind::OpenDir   ? "Select Folder"
                        : kind == FileDialogKind::OpenFiles ? "Open Files"
                                                            : "Open File";
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title, owner(context), action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                    accept, GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    // A blank title leaves the one chosen above. The test trims, but the title is set as given.
    if (!trim_white_space(options.title).empty()) gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    gtk_file_chooser_set_select_multiple(chooser, kind == FileDialogKind::OpenFiles);
    // GTK itself asks before an existing file is replaced, so an accepted name has already been
    // confirmed.
    if (kind == FileDialogKind::SaveFile) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!trim_white_space(options.default_path).empty()) {
        auto absolute = absolute_path_text(options.default_path);
        // If the path cannot be made absolute, the text as given is tried instead. The name it
        // yields is proposed only when it is valid UTF-8, which GTK requires there, while file
        // names may hold any bytes.
        const DialogStart start = dialog_start(absolute ? absolute.value() : options.default_path, is_folder);
        if (start.folder) gtk_file_chooser_set_current_folder(chooser, start.folder->c_str());
        // Only a save dialog has a name to propose.
        if (start.file_name && kind == FileDialogKind::SaveFile &&
            g_utf8_validate(start.file_name->data(), static_cast<gssize>(start.file_name->size()), nullptr))
            gtk_file_chooser_set_current_name(chooser, start.file_name->c_str());
    }
    for (const FileDialogFilter& filter : options.filters) {
        // The filter starts with a floating reference that the chooser takes over, so it is not
        // released here.
        GtkFileFilter* added = gtk_file_filter_new();
        gtk_file_filter_set_name(added, filter.name.c_str());
        for (const std::string& extension : filter.extensions)
            gtk_file_filter_add_pattern(added, extension_pattern(extension).c_str());
        gtk_file_chooser_add_filter(chooser, added);
    }
    // The lambda outlives this function, so it holds its own copy of the responder, which keeps
    // the pending answer alive while the dialog is open.
    show(dialog, [kind, responder](GtkDialog* dialog, int response) {
        bool failed = false;
        std::string answer = file_answer(GTK_FILE_CHOOSER(dialog), kind, response, responder, failed);
        if (!failed) responder.succeed(std::move(answer));
    });
}

void register_file_dialog(CommandDispatcher& dispatcher, const WindowCommandContext& context, std::string_view name,
                          FileDialogKind kind) {
    dispatcher.set_handler(name, [context, kind](const CommandCall& call, const CommandResponder& responder) {
        // Every option is checked before a dialog opens.
        auto options = decode_file_dialog_options(call.args);
        if (!options) return responder.fail_with(std::move(options).error());
        if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
        // `call` refers to objects local to the dispatcher's invoke and is gone by the time this
        // runs. Only owned copies cross over: the context, the responder and the decoded options.
        context.executor->post([context, kind, responder, options = std::move(options.value())] {
            open_file_dialog(context, kind, options, responder);
        });
    });
}

// The views must point at text that outlives the handler, since the handler stores a copy of this
// record; the registrations below pass string literals.
struct MessageCommand {
    std::string_view name;
    std::string_view label;  // of the message in its refusal
    std::string_view default_title;
    MessageKind default_kind;
    bool confirm;
};

GtkMessageType message_type(MessageKind kind) {
    switch (kind) {
        case MessageKind::Info: return GTK_MESSAGE_INFO;
        case MessageKind::Warning: return GTK_MESSAGE_WARNING;
        case MessageKind::Error: return GTK_MESSAGE_ERROR;
    }
    // Reached only for a value outside the enumerators; the switch has no default, so a compiler
    // can warn about a new kind.
    return GTK_MESSAGE_INFO;
}

void register_message_dialog(CommandDispatcher& dispatcher, const WindowCommandContext& context,
                             const MessageCommand& command) {
    // `command` is captured by value because the callers pass a temporary.
    dispatcher.set_handler(command.name, [context, command](const CommandCall& call, const CommandResponder& responder) {
        auto message = call.args.text("message");
        if (!message) return responder.fail_with(std::move(message).error());
        auto options = decode_message_dialog_options(call.args);
        if (!options) return responder.fail_with(std::move(options).error());
        if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
        if (auto ok = require_non_empty_text(message.value(), command.label); !ok)
            return responder.fail_with(std::move(ok).error());
        // The title has a fallback, the message has none: a blank message is refused above, a
        // blank title becomes the command's default.
        const std::string title = title_or_default(options->title, command.default_title);
        auto kind = parse_message_kind(options->kind, command.default_kind);
        if (!kind) return responder.fail_with(std::move(kind).error());
        context.executor->post([context, command, responder, title, kind = kind.value(), text = std::move(message.value())] {
            // The text goes through "%s" because GTK treats that argument as a printf format; a
            // message such as "50% done" would otherwise be misread.
            GtkWidget* dialog =
                gtk_message_dialog_new(owner(context), GTK_DIALOG_DESTROY_WITH_PARENT, message_type(kind),
                                       command.confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text.c_str());
            gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
            gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
            // A plain message answers null however it is closed. A confirmation is true only for
            // OK, so Escape or closing the window counts as false.
            show(dialog, [confirm = command.confirm, responder](GtkDialog*, int response) {
                if (!confirm) return responder.succeed("null");
                responder.succeed(response == GTK_RESPONSE_OK ? "true" : "false");
            });
        });
    });
}

}  // namespace

void register_dialog_commands(CommandDispatcher& dispatcher, const WindowCommandContext& context) {
    register_file_dialog(dispatcher, context, "dialog_open_file", FileDialogKind::OpenFile);
    register_file_dialog(dispatcher, context, "dialog_open_files", FileDialogKind::OpenFiles);
    register_file_dialog(dispatcher, context, "dialog_open_dir", FileDialogKind::OpenDir);
    register_file_dialog(dispatcher, context, "dialog_save_file", FileDialogKind::SaveFile);
    // The fields are command name, label for refusals, default title, default kind, and whether OK
    // and Cancel are offered with a true or false answer.
    register_message_dialog(dispatcher, context, {"dialog_message", "Message", "Notice", MessageKind::Info, false});
    register_message_dialog(dispatcher, context,
                            {"dialog_confirm", "Confirmation message", "Confirm", MessageKind::Warning, true});
}

}  // namespace qv
