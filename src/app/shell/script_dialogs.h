// The page's alert and confirm as native GTK message boxes.
#pragma once

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace qv {

// Connects to the view's script-dialog signal; prompts and leave-page
// questions keep WebKit's own dialogs.
void use_native_script_dialogs(WebKitWebView* view, GtkWindow* parent);

}  // namespace qv
