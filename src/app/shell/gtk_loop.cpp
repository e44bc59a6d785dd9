/*
 * Starts GTK and enters and leaves its main loop.
 */
#include "app/shell/gtk_loop.h"

#include <gtk/gtk.h>

namespace qv {

Result<void> init_gtk_toolkit(int& argc, char**& argv) {
    GError* error = nullptr;
    if (gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &error)) return {};
    // GTK can fail without setting an error, hence the fallback text.
    std::string text = error ? error->message : "cannot open the display";
    if (error) g_error_free(error);
    return fail("Initialise GTK failed: " + text);
}

void run_main_loop() { gtk_main(); }

void quit_main_loop() {
    // Runs the quit on the main context's thread, whichever thread asks; outside a running loop it
    // does nothing.
    g_main_context_invoke(nullptr, [](gpointer) -> gboolean {
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, nullptr);
}

}  // namespace qv
