// The main window's part in a hot reload.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "app/shell/main_window.h"

namespace qv {

// Does nothing once the window is closed. Settings are applied in both directions, so fullscreen
// going from true to false really leaves it. The size is set by a resize because a default size no
// longer affects a window already shown.
void MainWindow::apply_config(const std::string& title, const WindowConfig& config) {
    if (!window_) return;
    gtk_window_set_title(window_, title.c_str());
    gtk_window_resize(window_, static_cast<int>(config.width), static_cast<int>(config.height));
    gtk_window_set_resizable(window_, config.resizable);
    if (config.fullscreen) gtk_window_fullscreen(window_);
    else gtk_window_unfullscreen(window_);
    gtk_window_set_decorated(window_, !config.hide_titlebar);
    gtk_window_set_keep_above(window_, config.always_on_top);
}

void MainWindow::open_again(const std::string& url, std::function<void(bool ok, std::string text)> done) {
    if (!view_) return done(false, "the window is gone");
    const std::string target = boost::json::serialize(boost::json::string(url));
    evaluate("const target = new URL(" + target +
                 ", window.location.href).href;\n"
                 "if (target === window.location.href) window.location.reload();\n"
                 "else window.location.replace(target);\n"
                 "return null;",
             std::move(done));
}

}  // namespace qv
