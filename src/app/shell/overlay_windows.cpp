/*
 * Keeps a set of undecorated windows, found by label, each with a web view over an optional
 * captured image. Public calls may come from any thread: they run on the main thread through the
 * executor and wait for the result, so the map of windows needs no lock. A window is created
 * hidden, then placed, sized and shown by separate calls. When it is destroyed, its signal handler
 * removes it from the map, frees its record and tells the creator.
 */
#include "app/shell/overlay_windows.h"

#include <webkit2/webkit2.h>

#include <algorithm>

#include "app/shell/main_thread.h"

namespace qv {

// Lives on the heap, pointed to by the map and by the data of the window's signals. It is freed
// once, either by the destroy handler or by the owner's destructor.
struct OverlayWindows::Overlay {
    OverlayWindows* owner;
    std::string label;
    GtkWindow* window = nullptr;
    GdkPixbuf* background = nullptr;  // the captured image, painted under the page
    std::function<void()> gone;
};

namespace {

// A copy: the window may outlive the session's frames by a moment.
GdkPixbuf* frame_pixbuf(const CapturedFrame* frame) {
    // Without a usable frame the overlay simply has no background. A 1920 by 1080 image needs
    // 8294400 bytes.
    if (!frame || frame->image_width == 0 || frame->image_height == 0 ||
        frame->pixels.size() < std::size_t{frame->image_width} * frame->image_height * 4)
        return nullptr;
    // This call makes the copy; the pixbuf then holds its own reference to the bytes, so ours can
    // go.
    GBytes* bytes = g_bytes_new(frame->pixels.data(), frame->pixels.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                  static_cast<int>(frame->image_width),
                                                  static_cast<int>(frame->image_height),
                                                  static_cast<int>(frame->image_width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

// Runs before the window's own drawing. FALSE lets GTK go on and draw the web view over the image.
gboolean draw_background(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* overlay = static_cast<OverlayWindows::Overlay*>(data);
    if (!overlay->background) return FALSE;
    const double width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
    // Physical pixels of the image onto the window's logical size.
    cairo_save(cr);
    // An image 3840 pixels wide in a window 1920 units wide is scaled by 0.5, which on a display
    // of scale 2 gives one image pixel for each screen pixel.
    cairo_scale(cr, width / gdk_pixbuf_get_width(overlay->background),
                height / gdk_pixbuf_get_height(overlay->background));
    gdk_cairo_set_source_pixbuf(cr, overlay->background, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
}

}  // namespace

// The context comes as a function and is asked for at each create, so this object can be made
// before the main window has one.
OverlayWindows::OverlayWindows(MainThreadExecutor& executor, InvocationWorker& worker, CommandCallback commands,
                               std::function<WebKitWebContext*()> context)
    : executor_(executor), worker_(worker), commands_(std::move(commands)), context_(std::move(context)) {}

OverlayWindows::~OverlayWindows() {
    // On the main thread at the end: the windows go without their callbacks.
    for (auto& [label, overlay] : windows_) {
        // The destroy handler must not run here: it would erase from the map this loop is walking
        // and free the record a second time. That leaves the background and the record to be freed
        // below.
        g_signal_handlers_disconnect_by_data(overlay->window, overlay);
        gtk_widget_destroy(GTK_WIDGET(overlay->window));
        if (overlay->background) g_object_unref(overlay->background);
        delete overlay;
    }
}

// Capturing by reference is sound because run_and_wait returns only after the task has finished or
// been dropped. Failures come back as a Result, and nothing is added to the map before the view
// exists.
Result<void> OverlayWindows::create(const OverlaySpec& spec, std::function<void()> gone) {
    return executor_.run_and_wait([&]() -> Result<void> {
        // The label is the map's key and what the destroy handler erases by, so two windows may
        // not share one.
        if (windows_.count(spec.label)) return fail("a window labelled " + spec.label + " exists already");
        WebKitWebContext* context = context_ ? context_() : nullptr;
        if (!context) return fail("the main window's web context is not there");
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        install_page_bridge(content, {spec.label, {std::string(screen_overlay_startup_script())}, commands_},
                            executor_, worker_);
        auto* view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
        g_object_unref(content);
        if (!view) return fail("the web view could not be made");
        const GdkRGBA clear{0, 0, 0, 0};
        // A clear page background lets the image painted by the window show through.
        webkit_web_view_set_background_color(view, &clear);

        auto* overlay = new Overlay{this, spec.label, GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)),
                                    frame_pixbuf(spec.frame), std::move(gone)};
        GtkWindow* window = overlay->window;
        gtk_window_set_title(window, std::string(kOverlayTitle).c_str());
        gtk_window_set_decorated(window, FALSE);
        gtk_window_set_resizable(window, FALSE);
        gtk_window_set_keep_above(window, TRUE);
        gtk_window_set_skip_taskbar_hint(window, TRUE);
        gtk_window_set_skip_pager_hint(window, TRUE);
        // Without this GTK would paint the theme's background after draw_background and cover the
        // image.
        gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
        g_signal_connect(window, "draw", G_CALLBACK(draw_background), overlay);
        g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             auto* overlay = static_cast<Overlay*>(data);
                             // The label is freed before `gone` is called, so that callback can
                             // already create a window under the same label.
                             overlay->owner->windows_.erase(overlay->label);
                             if (overlay->background) g_object_unref(overlay->background);
                             // Moved out because the record is deleted before the call; the
                             // callback then runs with nothing left that depends on it.
                             std::function<void()> gone = std::move(overlay->gone);
                             delete overlay;
                             if (gone) gone();
                         }),
                         overlay);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show(GTK_WIDGET(view));
        windows_[spec.label] = overlay;
        gtk_widget_realize(GTK_WIDGET(window));  // an unrealized view does not start loading
        webkit_web_view_load_uri(view, spec.url.c_str());
        return {};
    });
}

// Lookup and action run in one task on the main thread, so the window cannot be destroyed between
// them. A label no longer in the map is an ordinary failure, since the user may close a window
// before the call arrives.
Result<void> OverlayWindows::on_window(const std::string& label, const std::function<void(GtkWindow*)>& action) {
    return executor_.run_and_wait([&]() -> Result<void> {
        const auto found = windows_.find(label);
        if (found == windows_.end()) return fail("the window labelled " + label + " has gone");
        action(found->second->window);
        return {};
    });
}

// Takes physical pixels and divides them by the scale, as the toolkit moves windows in logical
// units. Integer division drops the fraction toward zero: at scale 2, 301 becomes 150 and -301
// becomes -150.
Result<void> OverlayWindows::set_position(const std::string& label, std::int32_t x, std::int32_t y) {
    return on_window(label, [x, y](GtkWindow* window) {
        const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
        gtk_window_move(window, x / scale, y / scale);
    });
}

Result<void> OverlayWindows::set_size(const std::string& label, std::uint32_t width, std::uint32_t height) {
    return on_window(label, [width, height](GtkWindow* window) {
        // The toolkit's sizes are logical: physical pixels over the scale.
        const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
        // The cast comes before the division, so both operands are int. At scale 2 a width of 1921
        // becomes 960.
        const int w = static_cast<int>(width) / scale, h = static_cast<int>(height) / scale;
        gtk_window_set_default_size(window, w, h);
        gtk_window_resize(window, w, h);
    });
}

Result<void> OverlayWindows::show(const std::string& label) {
    return on_window(label, [](GtkWindow* window) { gtk_widget_show(GTK_WIDGET(window)); });
}

// A window that has gone is no error here, so the result is dropped. Presenting also shows a
// window that is still hidden.
void OverlayWindows::focus(const std::string& label) {
    (void)on_window(label, [](GtkWindow* window) { gtk_window_present(window); });
}

// Searching backwards from position 0 tests the start alone: "a-" matches "a-1" but not "b-a-1",
// and an empty prefix matches every label. The list is a copy, so a window in it may be gone by
// the time the caller uses it.
std::vector<std::string> OverlayWindows::labels_with_prefix(const std::string& prefix) {
    return executor_.run_and_wait([&] {
        std::vector<std::string> labels;
        for (const auto& [label, overlay] : windows_)
            if (label.rfind(prefix, 0) == 0) labels.push_back(label);
        return labels;
    });
}

bool OverlayWindows::exists(const std::string& label) {
    return executor_.run_and_wait([&] { return windows_.count(label) != 0; });
}

// Asks as the user's close button would, and GTK acts on it later. The label can therefore still
// exist when this returns; it goes when the destroy handler runs.
void OverlayWindows::request_close(const std::string& label) {
    (void)on_window(label, [](GtkWindow* window) { gtk_window_close(window); });
}

}  // namespace qv
