/*
 * Does the GTK and GDK work behind the window commands; its functions must run on the main thread.
 * State changes and drags finish after the call that starts them, so each wait is a heap object,
 * driven by main loop callbacks, that answers its responder once and then deletes itself. Weak
 * pointers tell a wait that its window has died. Placement and centring use the GDK window and
 * fail before it is realized. Settings that must last as long as the window are stored as its
 * object data.
 */
#include "app/commands/window_native.h"

#include <webkit2/webkit2.h>

#include <chrono>

#include "app/commands/dispatcher.h"
#include "app/shell/main_window.h"

namespace qv {

namespace {

// The longest a state change is waited for. A window manager may ignore a request, and the page
// still needs its answer.
constexpr guint kStateWaitMillis = 1000;
constexpr guint kDragPollMillis = 16;
constexpr auto kDragDeadline = std::chrono::seconds(60);
const char* kBackgroundKey = "qv-background";

GtkWidget* widget_of(MainWindow& window) { return GTK_WIDGET(window.window()); }

GdkWindowState window_state(MainWindow& window) {
    // The GDK window exists only once the widget is realized. Until then no state bit counts as
    // set.
    GdkWindow* native = gtk_widget_get_window(widget_of(window));
    return native ? gdk_window_get_state(native) : GdkWindowState(0);
}

GdkWindowState state_mask(WindowState state) {
    switch (state) {
        case WindowState::Fullscreen: return GDK_WINDOW_STATE_FULLSCREEN;
        case WindowState::Maximized: return GDK_WINDOW_STATE_MAXIMIZED;
        case WindowState::Minimized: return GDK_WINDOW_STATE_ICONIFIED;
    }
    return GdkWindowState(0);
}

// See answer_when_in_state.
struct StateWait {
    // Registered as a weak pointer, so GLib sets it to null when the window is destroyed. This
    // object must therefore stay at one address until finish() removes the registration.
    GtkWidget* widget;
    GdkWindowState mask;
    bool want;
    CommandResponder responder;
    gulong handler = 0;
    guint timer = 0;

    static void start(MainWindow& window, GdkWindowState mask, bool want, const CommandResponder& responder) {
        GtkWidget* widget = widget_of(window);
        // An unmapped window may get no state event, and one already in the wanted state gets no
        // further change, so both are answered at once. Comparing the tested bit with `want`
        // serves both directions: leaving fullscreen has want = false and is done when the bit is
        // clear.
        if (!gtk_widget_get_mapped(widget) || ((window_state(window) & mask) != 0) == want)
            return responder.succeed("null");
        auto* wait = new StateWait{widget, mask, want, responder};
        g_object_add_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&wait->widget));
        wait->handler = g_signal_connect(widget, "window-state-event", G_CALLBACK(on_state), wait);
        wait->timer = g_timeout_add(kStateWaitMillis, on_timeout, wait);
    }
    static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* wait = static_cast<StateWait*>(data);
        // State events also come for other changes, such as focus, so only the masked bit is
        // compared. finish() deletes `wait`, which must not be used after it.
        if (((event->new_window_state & wait->mask) != 0) == wait->want) wait->finish();
        // FALSE lets the event go on to GTK's other handlers.
        return FALSE;
    }
    static gboolean on_timeout(gpointer data) {
        auto* wait = static_cast<StateWait*>(data);
        // Cleared so that finish() does not remove the source now running; G_SOURCE_REMOVE ends it
        // instead.
        wait->timer = 0;
        wait->finish();
        return G_SOURCE_REMOVE;
    }
    // Reached from the event or from the timer, whichever comes first, and it takes the other one
    // down so that neither can run on a deleted object. The page gets success in both cases, so
    // the answer does not prove that the state was reached.
    void finish() {
        if (timer) g_source_remove(timer);
        if (widget) {
            g_signal_handler_disconnect(widget, handler);
            g_object_remove_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&widget));
        }
        responder.succeed("null");
        delete this;
    }
};

}  // namespace

bool window_in_state(MainWindow& window, WindowState state) {
    // GTK tracks maximizing itself, so this works without a GDK window; the other states come from
    // the GDK bits and read as false before the window is realized.
    if (state == WindowState::Maximized) return gtk_window_is_maximized(window.window());
    return (window_state(window) & state_mask(state)) != 0;
}

void answer_when_in_state(MainWindow& window, WindowState state, bool want, const CommandResponder& responder) {
    StateWait::start(window, state_mask(state), want, responder);
}

namespace {

GdkDevice* pointer_device(GtkWidget* widget) {
    return gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
}

bool left_button_down(GtkWidget* widget) {
    GdkModifierType mask = GdkModifierType(0);
    // Asks for the pointer's current state against the root window instead of relying on past
    // events, as the window manager may take the pointer during a move and the release may never
    // reach this window.
    gdk_device_get_state(pointer_device(widget), gdk_screen_get_root_window(gtk_widget_get_screen(widget)), nullptr,
                         &mask);
    return (mask & GDK_BUTTON1_MASK) != 0;
}

// Polls the left button every 16 ms on the main loop (which runs the move
// meanwhile) and answers when it is up or a minute has passed.
struct DragWait {
    GtkWidget* widget;
    CommandResponder responder;
    std::chrono::steady_clock::time_point deadline;

    static gboolean poll(gpointer data) {
        auto* wait = static_cast<DragWait*>(data);
        // The null check comes first, since left_button_down needs a live widget. A destroyed
        // window, a released button or the deadline each end the polling.
        if (wait->widget && left_button_down(wait->widget) && std::chrono::steady_clock::now() < wait->deadline)
            return G_SOURCE_CONTINUE;
        if (wait->widget) g_object_remove_weak_pointer(G_OBJECT(wait->widget), reinterpret_cast<gpointer*>(&wait->widget));
        wait->responder.succeed("null");
        delete wait;
        return G_SOURCE_REMOVE;
    }
};

}  // namespace

void start_window_drag(MainWindow& window, const CommandResponder& responder) {
    GtkWidget* widget = widget_of(window);
    // With the button already up the drag is over before it starts; a move
    // begun then would follow the pointer until the next click.
    if (!left_button_down(widget)) return responder.succeed("null");
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer_device(widget), nullptr, &x, &y);
    gtk_window_begin_move_drag(window.window(), 1, x, y, GDK_CURRENT_TIME);
    auto* wait = new DragWait{widget, responder, std::chrono::steady_clock::now() + kDragDeadline};
    // Registered on the heap object's own field, so the address stays valid after this function
    // returns; poll() removes the registration before deleting the object.
    g_object_add_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&wait->widget));
    g_timeout_add(kDragPollMillis, DragWait::poll, wait);
}

namespace {

GdkWindowEdge gdk_edge(ResizeEdge edge) {
    switch (edge) {
        case ResizeEdge::Top: return GDK_WINDOW_EDGE_NORTH;
        case ResizeEdge::Bottom: return GDK_WINDOW_EDGE_SOUTH;
        case ResizeEdge::Left: return GDK_WINDOW_EDGE_WEST;
        case ResizeEdge::Right: return GDK_WINDOW_EDGE_EAST;
        case ResizeEdge::TopLeft: return GDK_WINDOW_EDGE_NORTH_WEST;
        case ResizeEdge::TopRight: return GDK_WINDOW_EDGE_NORTH_EAST;
        case ResizeEdge::BottomLeft: return GDK_WINDOW_EDGE_SOUTH_WEST;
        case ResizeEdge::BottomRight: return GDK_WINDOW_EDGE_SOUTH_EAST;
    }
    return GDK_WINDOW_EDGE_SOUTH_EAST;
}

// Takes logical pixels to physical ones: at scale 2, a width of 800 becomes 1600.
PhysicalRect physical(const GdkRectangle& rect, int scale) {
    return {double(rect.x) * scale, double(rect.y) * scale, double(rect.width) * scale, double(rect.height) * scale};
}

}  // namespace

// Starts the resize at the pointer's position in root coordinates, with button 1 as the one held.
// It does not wait for the end, so the command answers right away.
void start_window_resize(MainWindow& window, ResizeEdge edge) {
    GtkWidget* widget = widget_of(window);
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer_device(widget), nullptr, &x, &y);
    gtk_window_begin_resize_drag(window.window(), gdk_edge(edge), 1, x, y, GDK_CURRENT_TIME);
}

// GDK answers in logical pixels; they are taken back to physical ones so that
// every value passes through the same rounding.
Result<std::string> window_placement_of(MainWindow& window) {
    GdkWindow* native = gtk_widget_get_window(widget_of(window));
    if (!native) return fail(std::string("Read window scale factor failed: the window is not realized"));
    const int scale = gdk_window_get_scale_factor(native);
    GdkRectangle frame{};
    // The frame extents include the window manager's decorations, while the origin and size below
    // cover only the window's own area.
    gdk_window_get_frame_extents(native, &frame);
    GdkRectangle content{};
    gdk_window_get_origin(native, &content.x, &content.y);
    content.width = gdk_window_get_width(native);
    content.height = gdk_window_get_height(native);
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(native), native);
    if (!monitor) return fail(std::string("No monitor is available for the current window"));
    GdkRectangle work{};
    gdk_monitor_get_workarea(monitor, &work);
    WindowPlacement result;
    result.frame = logical_area(physical(frame, scale), scale);
    result.scale_factor = scale;
    result.content_area = logical_area(physical(content, scale), scale);
    result.work_area = logical_area(physical(work, scale), scale);
    return window_placement_json(result);
}

Result<void> center_window(MainWindow& window) {
    GdkWindow* native = gtk_widget_get_window(widget_of(window));
    if (!native) return fail(std::string("Center window failed: the window is not realized"));
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(native), native);
    if (!monitor) return fail(std::string("Center window failed: no monitor is available"));
    GdkRectangle work{};
    gdk_monitor_get_workarea(monitor, &work);
    GdkRectangle frame{};
    gdk_window_get_frame_extents(native, &frame);
    // The work area's origin is added because a monitor need not start at 0. With x 1920, width
    // 1920 and a frame of 800, the window goes to 1920 + 560 = 2480. A frame wider than the work
    // area gives a negative offset and sticks out equally on both sides.
    gtk_window_move(window.window(), work.x + (work.width - frame.width) / 2, work.y + (work.height - frame.height) / 2);
    return {};
}

Result<void> set_window_background(MainWindow& window, const BackgroundColor& color) {
    GObject* object = G_OBJECT(window.window());
    auto* provider = static_cast<GtkCssProvider*>(g_object_get_data(object, kBackgroundKey));
    if (!provider) {
        provider = gtk_css_provider_new();
        gtk_style_context_add_provider(gtk_widget_get_style_context(widget_of(window)), GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        // The window takes over the reference from gtk_css_provider_new and drops it when it is
        // finalized. Later calls find this provider and reload it, so styles do not pile up.
        g_object_set_data_full(object, kBackgroundKey, provider, g_object_unref);
    }
    const std::string css = "window { background-color: rgb(" + std::to_string(color.red) + "," +
                            std::to_string(color.green) + "," + std::to_string(color.blue) + "); }";
    GError* error = nullptr;
    if (!gtk_css_provider_load_from_data(provider, css.c_str(), -1, &error)) {
        std::string text = error ? error->message : "the style was refused";
        if (error) g_error_free(error);
        return fail("Set window background color failed: " + text);
    }
    // GdkRGBA channels run from 0 to 1, so 51 becomes 0.2. The web view has a background of its
    // own above the window's, so both must be set; if the CSS fails, the view keeps its colour.
    const GdkRGBA rgba{color.red / 255.0, color.green / 255.0, color.blue / 255.0, 1.0};
    webkit_web_view_set_background_color(window.view(), &rgba);
    return {};
}

// The hint goes when the window gets the focus, as the taskbar's flashing
// stops when the window comes to the front.
void request_window_attention(MainWindow& window) {
    static const char* kKey = "qv-attention";
    GtkWindow* native = window.window();
    // The mark keeps the focus handler to one per window, however often attention is requested.
    // The handler stays connected and clears the hint at each later focus.
    if (!g_object_get_data(G_OBJECT(native), kKey)) {
        g_object_set_data(G_OBJECT(native), kKey, GINT_TO_POINTER(1));
        g_signal_connect(native, "focus-in-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                             gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
                             return FALSE;
                         }),
                         nullptr);
    }
    gtk_window_set_urgency_hint(native, TRUE);
}

}  // namespace qv
