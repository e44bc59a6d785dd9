/*
 * Writes the reason of a failed start to standard error first and only then tries the message box,
 * so the text is out even when no display can be opened.
 */
#include "app/shell/startup_failure.h"

#include <gtk/gtk.h>

#include <cstdio>

namespace qv {

bool startup_failure_has_box(const DesktopError& error) {
    return error.kind() == DesktopErrorKind::WebView || error.kind() == DesktopErrorKind::Toolkit;
}

std::string startup_failure_text(const DesktopError& error) {
    return "The QV desktop app could not open its window.\n\nOriginal error:\n" + error.display_text();
}

bool report_startup_failure(const DesktopError& error) {
    const bool boxed = startup_failure_has_box(error);
    const std::string text = boxed ? startup_failure_text(error) : error.display_text();
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    // gtk_init_check is false when no display opens; it may run again after
    // the toolkit was initialised by the start.
    if (!boxed || !gtk_init_check(nullptr, nullptr)) return false;
    // The "%s" format keeps a percent sign in the error text from being read as a conversion.
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                            text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), kStartupFailureCaption);
    gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
    // Runs a nested main loop until the box is answered or closed, so no application loop is
    // needed.
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    while (gtk_events_pending()) gtk_main_iteration();
    return true;
}

}  // namespace qv
