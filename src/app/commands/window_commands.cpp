#include "app/commands/window_commands.h"

#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>

#include "app/commands/command_support.h"
#include "app/commands/dispatcher.h"
#include "app/commands/tray_commands.h"
#include "app/commands/window_rules.h"
#include "app/shell/main_thread.h"
#include "app/shell/main_window.h"

namespace qv {

namespace {

using WindowOp = std::function<Result<std::string>(MainWindow&)>;

constexpr guint kStateWaitMillis = 1000;
constexpr guint kDragPollMillis = 16;
constexpr auto kDragDeadline = std::chrono::seconds(60);

const char* kKeepAboveKey = "qv-keep-above";
const char* kBackgroundKey = "qv-background";

Result<std::string> done() { return std::string("null"); }
Result<std::string> flag(bool value) { return std::string(value ? "true" : "false"); }

GtkWidget* widget_of(MainWindow& window) { return GTK_WIDGET(window.window()); }

GdkWindowState window_state(MainWindow& window) {
    GdkWindow* native = gtk_widget_get_window(widget_of(window));
    return native ? gdk_window_get_state(native) : GdkWindowState(0);
}

bool mapped(MainWindow& window) { return gtk_widget_get_mapped(widget_of(window)); }

// Runs `op` with the main window on the main thread and answers with what it
// gives; without a window the answer is `context` failing.
void on_window(const WindowCommandContext& ctx, const CommandResponder& responder, std::string context, WindowOp op) {
    ctx.executor->post([ctx, responder, context = std::move(context), op = std::move(op)] {
        MainWindow* window = ctx.main_window ? ctx.main_window() : nullptr;
        if (!window || !window->window()) return responder.fail_with(context + " failed: the window is gone");
        auto result = op(*window);
        if (result)
            responder.succeed(std::move(result.value()));
        else
            responder.fail_with(std::move(result.error()));
    });
}

// Answers once the window manager has reported the state change asked for,
// or after a second (a window manager may refuse it; a hidden window changes
// state only when it is shown).
struct StateWait {
    GtkWidget* widget;
    GdkWindowState mask;
    bool want;
    CommandResponder responder;
    gulong handler = 0;
    guint timer = 0;

    static void start(MainWindow& window, GdkWindowState mask, bool want, const CommandResponder& responder) {
        GtkWidget* widget = widget_of(window);
        if (!mapped(window) || ((window_state(window) & mask) != 0) == want) return responder.succeed("null");
        auto* wait = new StateWait{widget, mask, want, responder};
        g_object_add_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&wait->widget));
        wait->handler = g_signal_connect(widget, "window-state-event", G_CALLBACK(on_state), wait);
        wait->timer = g_timeout_add(kStateWaitMillis, on_timeout, wait);
    }
    static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* wait = static_cast<StateWait*>(data);
        if (((event->new_window_state & wait->mask) != 0) == wait->want) wait->finish();
        return FALSE;
    }
    static gboolean on_timeout(gpointer data) {
        auto* wait = static_cast<StateWait*>(data);
        wait->timer = 0;
        wait->finish();
        return G_SOURCE_REMOVE;
    }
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

// A state change answered when it has happened (see StateWait).
void change_state(const WindowCommandContext& ctx, const CommandResponder& responder, std::string context,
                  GdkWindowState mask, bool want, std::function<void(GtkWindow*)> change) {
    ctx.executor->post([ctx, responder, context = std::move(context), mask, want, change = std::move(change)] {
        MainWindow* window = ctx.main_window ? ctx.main_window() : nullptr;
        if (!window || !window->window()) return responder.fail_with(context + " failed: the window is gone");
        change(window->window());
        StateWait::start(*window, mask, want, responder);
    });
}

GdkDevice* pointer_device(GtkWidget* widget) {
    return gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
}

bool left_button_down(GtkWidget* widget) {
    GdkModifierType mask = GdkModifierType(0);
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
        if (wait->widget && left_button_down(wait->widget) && std::chrono::steady_clock::now() < wait->deadline)
            return G_SOURCE_CONTINUE;
        if (wait->widget) g_object_remove_weak_pointer(G_OBJECT(wait->widget), reinterpret_cast<gpointer*>(&wait->widget));
        wait->responder.succeed("null");
        delete wait;
        return G_SOURCE_REMOVE;
    }
};

void start_drag(MainWindow& window, const CommandResponder& responder) {
    GtkWidget* widget = widget_of(window);
    // With the button already up the drag is over before it starts; a move
    // begun then would follow the pointer until the next click.
    if (!left_button_down(widget)) return responder.succeed("null");
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer_device(widget), nullptr, &x, &y);
    gtk_window_begin_move_drag(window.window(), 1, x, y, GDK_CURRENT_TIME);
    auto* wait = new DragWait{widget, responder, std::chrono::steady_clock::now() + kDragDeadline};
    g_object_add_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&wait->widget));
    g_timeout_add(kDragPollMillis, DragWait::poll, wait);
}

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

PhysicalRect physical(const GdkRectangle& rect, int scale) {
    return {double(rect.x) * scale, double(rect.y) * scale, double(rect.width) * scale, double(rect.height) * scale};
}

// GDK answers in logical pixels; they are taken back to physical ones so that
// every value passes through the same rounding.
Result<std::string> placement(MainWindow& window) {
    GdkWindow* native = gtk_widget_get_window(widget_of(window));
    if (!native) return fail(std::string("Read window scale factor failed: the window is not realized"));
    const int scale = gdk_window_get_scale_factor(native);
    GdkRectangle frame{};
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

Result<std::string> center(MainWindow& window) {
    GdkWindow* native = gtk_widget_get_window(widget_of(window));
    if (!native) return fail(std::string("Center window failed: the window is not realized"));
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(native), native);
    if (!monitor) return fail(std::string("Center window failed: no monitor is available"));
    GdkRectangle work{};
    gdk_monitor_get_workarea(monitor, &work);
    GdkRectangle frame{};
    gdk_window_get_frame_extents(native, &frame);
    gtk_window_move(window.window(), work.x + (work.width - frame.width) / 2, work.y + (work.height - frame.height) / 2);
    return done();
}

Result<std::string> set_background(MainWindow& window, const BackgroundColor& color) {
    GObject* object = G_OBJECT(window.window());
    auto* provider = static_cast<GtkCssProvider*>(g_object_get_data(object, kBackgroundKey));
    if (!provider) {
        provider = gtk_css_provider_new();
        gtk_style_context_add_provider(gtk_widget_get_style_context(widget_of(window)), GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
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
    const GdkRGBA rgba{color.red / 255.0, color.green / 255.0, color.blue / 255.0, 1.0};
    webkit_web_view_set_background_color(window.view(), &rgba);
    return done();
}

void clear_urgency_on_focus(GtkWindow* window) {
    static const char* kKey = "qv-attention";
    if (g_object_get_data(G_OBJECT(window), kKey)) return;
    g_object_set_data(G_OBJECT(window), kKey, GINT_TO_POINTER(1));
    g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                         gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
                         return FALSE;
                     }),
                     nullptr);
}

Result<std::string> request_close(MainWindow& window) {
    gtk_window_close(window.window());  // the delete event a user's click sends
    return done();
}

class Registrar {
public:
    Registrar(CommandDispatcher& dispatcher, const WindowCommandContext& context)
        : dispatcher_(dispatcher), context_(context) {}

    // Commands without arguments that act on the window.
    void act(std::string_view name, std::string context, WindowOp op) {
        dispatcher_.set_handler(name, [ctx = context_, context = std::move(context), op = std::move(op)](
                                          const CommandCall&, const CommandResponder& responder) {
            if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
            on_window(ctx, responder, context, op);
        });
    }

    // Commands of one boolean argument.
    void act_on_flag(std::string_view name, std::string key, std::string context,
                     std::function<Result<std::string>(MainWindow&, bool)> op) {
        dispatcher_.set_handler(name, [ctx = context_, key = std::move(key), context = std::move(context),
                                       op = std::move(op)](const CommandCall& call, const CommandResponder& responder) {
            auto value = call.args.boolean(key);
            if (!value) return responder.fail_with(std::move(value).error());
            if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
            on_window(ctx, responder, context, [op, on = value.value()](MainWindow& window) { return op(window, on); });
        });
    }

    void handle(std::string_view name, CommandHandler handler) { dispatcher_.set_handler(name, std::move(handler)); }
    const WindowCommandContext& context() const { return context_; }

private:
    CommandDispatcher& dispatcher_;
    WindowCommandContext context_;
};

void register_geometry(Registrar& r) {
    const WindowCommandContext ctx = r.context();
    r.handle("window_set_title", [ctx](const CommandCall& call, const CommandResponder& responder) {
        auto title = call.args.text("title");
        if (!title) return responder.fail_with(std::move(title).error());
        if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
        if (auto ok = require_non_empty_text(title.value(), "window title"); !ok)
            return responder.fail_with(std::move(ok).error());
        on_window(ctx, responder, "Set window title", [title = title.value()](MainWindow& window) {
            gtk_window_set_title(window.window(), title.c_str());
            return done();
        });
    });
    r.handle("window_set_size", [ctx](const CommandCall& call, const CommandResponder& responder) {
        auto width = call.args.u32("width");
        if (!width) return responder.fail_with(std::move(width).error());
        auto height = call.args.u32("height");
        if (!height) return responder.fail_with(std::move(height).error());
        if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
        if (auto ok = check_window_size(width.value(), height.value()); !ok)
            return responder.fail_with(std::move(ok).error());
        on_window(ctx, responder, "Set window size", [w = width.value(), h = height.value()](MainWindow& window) {
            // GTK sizes are ints; larger sizes are what the screen allows anyway.
            const int width = static_cast<int>(std::min<std::uint32_t>(w, G_MAXINT16));
            const int height = static_cast<int>(std::min<std::uint32_t>(h, G_MAXINT16));
            gtk_window_resize(window.window(), width, height);
            return done();
        });
    });
    r.handle("window_set_position", [ctx](const CommandCall& call, const CommandResponder& responder) {
        auto x = call.args.i32("x");
        if (!x) return responder.fail_with(std::move(x).error());
        auto y = call.args.i32("y");
        if (!y) return responder.fail_with(std::move(y).error());
        if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
        on_window(ctx, responder, "Set window position", [x = x.value(), y = y.value()](MainWindow& window) {
            gtk_window_move(window.window(), x, y);
            return done();
        });
    });
    r.act("window_placement", "Read window scale factor", placement);
    r.act("window_center", "Center window", center);
    r.handle("window_set_background_color", [ctx](const CommandCall& call, const CommandResponder& responder) {
        auto text = call.args.text("color");
        if (!text) return responder.fail_with(std::move(text).error());
        if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
        auto color = parse_background_color(text.value());
        if (!color) return responder.fail_with(std::move(color).error());
        on_window(ctx, responder, "Set window background color",
                  [color = color.value()](MainWindow& window) { return set_background(window, color); });
    });
}

void register_states(Registrar& r) {
    const WindowCommandContext ctx = r.context();
    const auto state_change = [&r, ctx](std::string_view name, std::string context, GdkWindowState mask, bool want,
                                        std::function<void(GtkWindow*)> change) {
        r.handle(name, [ctx, context = std::move(context), mask, want, change = std::move(change)](
                           const CommandCall&, const CommandResponder& responder) {
            if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
            change_state(ctx, responder, context, mask, want, change);
        });
    };
    r.handle("window_set_fullscreen", [ctx](const CommandCall& call, const CommandResponder& responder) {
        auto on = call.args.boolean("fullscreen");
        if (!on) return responder.fail_with(std::move(on).error());
        if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
        change_state(ctx, responder, "Set window fullscreen state", GDK_WINDOW_STATE_FULLSCREEN, on.value(),
                     [on = on.value()](GtkWindow* window) {
                         if (on)
                             gtk_window_fullscreen(window);
                         else
                             gtk_window_unfullscreen(window);
                     });
    });
    // GDK does not report the window manager's "above" state, so the window
    // keeps what was last asked for (the configuration's value until then).
    r.act_on_flag("window_set_always_on_top", "enabled", "Set window always-on-top state", [](MainWindow& window, bool on) {
        g_object_set_data(G_OBJECT(window.window()), kKeepAboveKey, GINT_TO_POINTER(on ? 2 : 1));
        gtk_window_set_keep_above(window.window(), on);
        return done();
    });
    state_change("window_minimize", "Minimize window", GDK_WINDOW_STATE_ICONIFIED, true, gtk_window_iconify);
    state_change("window_maximize", "Maximize window", GDK_WINDOW_STATE_MAXIMIZED, true, gtk_window_maximize);
    r.act("window_restore", "Show window", [](MainWindow& window) {
        gtk_widget_show(widget_of(window));
        gtk_window_deiconify(window.window());
        gtk_window_unmaximize(window.window());
        gtk_window_present(window.window());
        return done();
    });
    r.act("window_hide", "Hide window", [](MainWindow& window) {
        gtk_widget_hide(widget_of(window));
        return done();
    });
    r.act("window_show", "Show window", [](MainWindow& window) {
        gtk_widget_show(widget_of(window));
        return done();
    });
    r.act("window_focus", "Focus window", [](MainWindow& window) {
        gtk_window_present(window.window());
        return done();
    });
    r.act("window_is_fullscreen", "Read window fullscreen state",
          [](MainWindow& window) { return flag(window_state(window) & GDK_WINDOW_STATE_FULLSCREEN); });
    r.act("window_is_maximized", "Read window maximized state",
          [](MainWindow& window) { return flag(gtk_window_is_maximized(window.window())); });
    r.act("window_is_minimized", "Read window minimized state",
          [](MainWindow& window) { return flag(window_state(window) & GDK_WINDOW_STATE_ICONIFIED); });
    r.act("window_is_visible", "Read window visibility state",
          [](MainWindow& window) { return flag(gtk_widget_get_visible(widget_of(window))); });
    r.handle("window_is_always_on_top", [ctx](const CommandCall&, const CommandResponder& responder) {
        if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
        bool configured = false;
        {
            auto runtime = lock_app_state(*ctx.app);
            if (!runtime) return responder.fail_with(runtime.error().display_text());
            configured = (*runtime)->config.window.always_on_top;
        }
        on_window(ctx, responder, "Read window always-on-top state", [configured](MainWindow& window) {
            const int asked = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window.window()), kKeepAboveKey));
            return flag(asked == 0 ? configured : asked == 2);
        });
    });
    r.act_on_flag("window_set_resizable", "resizable", "Set window resizable state", [](MainWindow& window, bool on) {
        gtk_window_set_resizable(window.window(), on);
        return done();
    });
    r.act_on_flag("window_set_decorations", "visible", "Set window decoration state", [](MainWindow& window, bool on) {
        gtk_window_set_decorated(window.window(), on);
        return done();
    });
    r.act_on_flag("window_set_skip_taskbar", "enabled", "Set window taskbar state", [](MainWindow& window, bool on) {
        gtk_window_set_skip_taskbar_hint(window.window(), on);
        return done();
    });
}

void register_closing(Registrar& r) {
    const WindowCommandContext ctx = r.context();
    r.act("window_close", "Close window", request_close);
    r.handle("window_close_now", [ctx](const CommandCall&, const CommandResponder& responder) {
        if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
        {
            auto api = lock_api_state(*ctx.api);
            if (!api) return responder.fail_with(std::move(api).error());
            api.value()->close_now = true;
        }
        on_window(ctx, responder, "Close window", request_close);
    });
    r.handle("window_set_close_mode", immediate([ctx](const CommandCall& call) -> Result<std::string> {
                 auto text = call.args.text("mode");
                 if (!text) return fail(std::move(text).error());
                 if (auto ok = require_desktop_permission(); !ok) return fail(std::move(ok).error());
                 auto mode = parse_close_mode(text.value());
                 if (!mode) return fail(std::move(mode).error());
                 if (mode.value() == CloseMode::Tray)
                     if (auto tray = tray_enable_default(ctx); !tray) return fail(std::move(tray).error());
                 auto api = lock_api_state(*ctx.api);
                 if (!api) return fail(std::move(api).error());
                 api.value()->close_mode = mode.value();
                 return done();
             }));
    r.handle("window_set_close_intercept", immediate([ctx](const CommandCall& call) -> Result<std::string> {
                 auto enabled = call.args.boolean("enabled");
                 if (!enabled) return fail(std::move(enabled).error());
                 if (auto ok = require_desktop_permission(); !ok) return fail(std::move(ok).error());
                 auto api = lock_api_state(*ctx.api);
                 if (!api) return fail(std::move(api).error());
                 api.value()->close_intercept = enabled.value();
                 if (!enabled.value()) api.value()->close_now = false;
                 return done();
             }));
}

void register_native(Registrar& r) {
    const WindowCommandContext ctx = r.context();
    r.handle("window_drag", [ctx](const CommandCall&, const CommandResponder& responder) {
        if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
        ctx.executor->post([ctx, responder] {
            MainWindow* window = ctx.main_window ? ctx.main_window() : nullptr;
            if (!window || !window->window()) return responder.fail_with("Start window drag failed: the window is gone");
            start_drag(*window, responder);
        });
    });
    r.handle("window_start_resize", [ctx](const CommandCall& call, const CommandResponder& responder) {
        auto edge_text = call.args.text("edge");
        if (!edge_text) return responder.fail_with(std::move(edge_text).error());
        if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
        const bool own_window = call.window_label == kMainWindowLabel;
        ctx.executor->post([ctx, responder, own_window, text = edge_text.value()] {
            MainWindow* window = own_window && ctx.main_window ? ctx.main_window() : nullptr;
            if (!window || !window->window()) return responder.fail_with("The current window handle does not exist");
            auto edge = parse_resize_edge(text);
            if (!edge) return responder.fail_with(std::move(edge).error());
            GtkWidget* widget = widget_of(*window);
            gint x = 0;
            gint y = 0;
            gdk_device_get_position(pointer_device(widget), nullptr, &x, &y);
            gtk_window_begin_resize_drag(window->window(), gdk_edge(edge.value()), 1, x, y, GDK_CURRENT_TIME);
            responder.succeed("null");
        });
    });
    r.act("window_flash", "Request window attention", [](MainWindow& window) {
        clear_urgency_on_focus(window.window());
        gtk_window_set_urgency_hint(window.window(), TRUE);
        return done();
    });
    r.handle("window_open_devtools", [ctx](const CommandCall&, const CommandResponder& responder) {
        if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
        {
            auto runtime = lock_app_state(*ctx.app);
            if (!runtime) return responder.fail_with(runtime.error().display_text());
            if (!(*runtime)->config.dev.devtools)
                return responder.fail_with("dev.devtools is disabled; developer tools cannot be opened");
        }
        on_window(ctx, responder, "Open developer tools", [](MainWindow& window) {
            window.open_devtools();
            return done();
        });
    });
}

}  // namespace

void register_window_commands(CommandDispatcher& dispatcher, const WindowCommandContext& context) {
    Registrar registrar(dispatcher, context);
    register_geometry(registrar);
    register_states(registrar);
    register_closing(registrar);
    register_native(registrar);
}

}  // namespace qv
