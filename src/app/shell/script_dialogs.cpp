/*
 * Shows a page's alert or confirm in a modal GTK box without blocking: the signal handler keeps a
 * reference on the WebKit dialog, hands it to the box and returns, and the response handler later
 * sets the answer, closes the dialog and releases what was kept.
 */
#include "app/shell/script_dialogs.h"

#include <webkit2/webkit2.h>

namespace qv {

namespace {

// One per box, on the heap; holds a reference on `dialog` that on_response gives back.
struct OpenDialog {
    WebKitScriptDialog* dialog;
    WebKitScriptDialogType type;
};

void on_response(GtkDialog* box, gint response, gpointer data) {
    auto* open = static_cast<OpenDialog*>(data);
    // Only OK confirms; Cancel or closing the box leaves any other response, which counts as no.
    if (open->type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
        webkit_script_dialog_confirm_set_confirmed(open->dialog, response == GTK_RESPONSE_OK);
    webkit_script_dialog_close(open->dialog);
    webkit_script_dialog_unref(open->dialog);
    delete open;
    gtk_widget_destroy(GTK_WIDGET(box));
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    // FALSE passes the other dialog types on to WebKit's default handler.
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    auto* parent = static_cast<GtkWindow*>(data);
    GtkWidget* box = gtk_message_dialog_new(
        parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
        type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
        webkit_script_dialog_get_message(dialog));
    const char* title = gtk_window_get_title(parent);
    gtk_window_set_title(GTK_WINDOW(box), title ? title : "");
    // Answered later: the page waits, the main loop does not.
    auto* open = new OpenDialog{webkit_script_dialog_ref(dialog), type};
    g_signal_connect(box, "response", G_CALLBACK(on_response), open);
    gtk_widget_show(box);
    return TRUE;
}

}  // namespace

void use_native_script_dialogs(WebKitWebView* view, GtkWindow* parent) {
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), parent);
}

}  // namespace qv
