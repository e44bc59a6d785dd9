/*
 * Answers page commands that read or change the main GTK window. A handler on the invocation
 * worker reads its arguments and checks the desktop permission, then posts a task to the main
 * thread, where GTK may be touched. The task looks the window up afresh and answers through the
 * CommandResponder, at once or, for some state changes and drags, when the window has followed.
 * The close settings are kept in ApiState and changed under its lock. A Registrar carries the
 * dispatcher and the context through the four register functions.
 */
#include "app/commands/window_commands.h"

#include <gtk/gtk.h>

#include <memory>

#include "app/commands/command_support.h"
#include "app/commands/dispatcher.h"
#include "app/commands/tray_commands.h"
#include "app/commands/window_native.h"
#include "app/commands/window_rules.h"
#include "app/shell/main_thread.h"
#include "app/shell/main_window.h"

namespace qv {

namespace {

using WindowOp = std::function<Result<std::string>(MainWindow&)>;

// Key of the window's object data for the last requested "above" state: 2 is on, 1 is off. Off
// cannot be 0, because GLib gives null for data that was never set, and that reads as 0 too.
const char* kKeepAboveKey = "qv-keep-above";

// Answers are JSON text, so success without a value is the word null, not an empty string.
Result<std::string> done() { return std::string("null"); }
Result<std::string> flag(bool value) { return std::string(value ? "true" : "false"); }

GtkWidget* widget_of(MainWindow& window) { return GTK_WIDGET(window.window()); }

// Runs `op` with the main window on the main thread and answers with what it
// gives; without a window the answer is `context` failing.
void on_window(const WindowCommandContext& ctx, const CommandResponder& responder, std::string context, WindowOp op) {
    // The task holds copies of all it uses, since the handler's own arguments are references that
    // may be gone by the time the main thread runs it.
    ctx.executor->post([ctx, responder, context = std::move(context), op = std::move(op)] {
        // The window is looked up here, not in the handler, because main_window may only be called
        // on the main thread and the window can go away while the task is queued.
        MainWindow* window = ctx.main_window ? ctx.main_window() : nullptr;
        if (!window || !window->window()) return responder.fail_with(context + " failed: the window is gone");
        auto result = op(*window);
        if (result)
            responder.succeed(std::move(result.value()));
        else
            responder.fail_with(std::move(result.error()));
    });
}

// A state change answered when it has happened (see answer_when_in_state).
void change_state(const WindowCommandContext& ctx, const CommandResponder& responder, std::string context,
                  WindowState state, bool want, std::function<void(GtkWindow*)> change) {
    // Unlike on_window, this hands the responder on: answer_when_in_state gives the answer,
    // perhaps up to a second later, so nothing here may answer after a successful lookup.
    ctx.executor->post([ctx, responder, context = std::move(context), state, want, change = std::move(change)] {
        MainWindow* window = ctx.main_window ? ctx.main_window() : nullptr;
        if (!window || !window->window()) return responder.fail_with(context + " failed: the window is gone");
        // The change is requested first and the state compared after it. A window that is already
        // as wanted gets its answer at once.
        change(window->window());
        answer_when_in_state(*window, state, want, responder);
    });
}

// Success means that the close was requested, not that the window is gone: GTK delivers the delete
// event later from the main loop, and a handler of that event can still keep the window open.
Result<std::string> request_close(MainWindow& window) {
    gtk_window_close(window.window());  // the delete event a user's click sends
    return done();
}

// Wraps the dispatcher so that the common shapes of command share their checks. The handlers
// capture copies of the context and never the Registrar itself, which is why it can be a local
// variable of register_window_commands.
class Registrar {
public:
    Registrar(CommandDispatcher& dispatcher, const WindowCommandContext& context)
        : dispatcher_(dispatcher), context_(context) {}

    // Commands without arguments that act on the window.
    void act(std::string_view name, std::string context, WindowOp op) {
        dispatcher_.set_handler(name, [ctx = context_, context = std::move(context), op = std::move(op)](
                                          const CommandCall&, const CommandResponder& responder) {
            // The permission is asked for on each call, not at registration, and before anything
            // is posted, so a refused call never reaches the window.
            if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
            on_window(ctx, responder, context, op);
        });
    }

    // Commands of one boolean argument.
    void act_on_flag(std::string_view name, std::string key, std::string context,
                     std::function<Result<std::string>(MainWindow&, bool)> op) {
        dispatcher_.set_handler(name, [ctx = context_, key = std::move(key), context = std::move(context),
                                       op = std::move(op)](const CommandCall& call, const CommandResponder& responder) {
            // A missing or mistyped argument is reported before the permission is looked at; the
            // handlers written out below keep the same order.
            auto value = call.args.boolean(key);
            if (!value) return responder.fail_with(std::move(value).error());
            if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
            // Binds the flag into a WindowOp, so that on_window needs to know only operations that
            // take a window.
            on_window(ctx, responder, context, [op, on = value.value()](MainWindow& window) { return op(window, on); });
        });
    }

    // For commands that fit neither shape above. Nothing is checked here, so such a handler must
    // call require_desktop_permission itself.
    void handle(std::string_view name, CommandHandler handler) { dispatcher_.set_handler(name, std::move(handler)); }
    const WindowCommandContext& context() const { return context_; }

private:
    CommandDispatcher& dispatcher_;
    WindowCommandContext context_;
};

// The order of the checks decides which error the page sees: first a bad argument, then the
// permission, then the rules on the value where there are any, and last a window that is gone.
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
    // Both numbers are unsigned 32-bit values and must pass check_window_size together before the
    // window is touched.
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
            // The clamp comes before the cast, as a value above the int range would turn negative.
            // A height of 40000 becomes 32767, while 900 stays 900.
            const int height = static_cast<int>(std::min<std::uint32_t>(h, G_MAXINT16));
            gtk_window_resize(window.window(), width, height);
            return done();
        });
    });
    // The coordinates are signed because a monitor to the left of or above the origin has negative
    // ones; x = -1200 is a valid place there.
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
    r.act("window_placement", "Read window scale factor", window_placement_of);
    // The return type is spelled out because the two returns differ in type: center_window gives a
    // Result<void>, whose error is carried over into the Result<std::string> that on_window
    // expects.
    r.act("window_center", "Center window", [](MainWindow& window) -> Result<std::string> {
        if (auto ok = center_window(window); !ok) return fail(std::move(ok).error());
        return done();
    });
    r.handle("window_set_background_color", [ctx](const CommandCall& call, const CommandResponder& responder) {
        auto text = call.args.text("color");
        if (!text) return responder.fail_with(std::move(text).error());
        if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
        // The colour is parsed before posting, so a malformed text fails without a trip to the
        // main thread, and the task carries the parsed value only.
        auto color = parse_background_color(text.value());
        if (!color) return responder.fail_with(std::move(color).error());
        on_window(ctx, responder, "Set window background color",
                  [color = color.value()](MainWindow& window) -> Result<std::string> {
                      if (auto ok = set_window_background(window, color); !ok) return fail(std::move(ok).error());
                      return done();
                  });
    });
}

// Fullscreen, minimize and maximize go through change_state and answer once the window has
// followed. The other setters here answer as soon as the GTK call is made, so a read right after
// them may still see the window manager's old state.
void register_states(Registrar& r) {
    const WindowCommandContext ctx = r.context();
    // Registers a command whose target state is fixed. It captures `r` by reference and so must
    // not outlive this function; the handler it installs captures only copies.
    const auto state_change = [&r, ctx](std::string_view name, std::string context, WindowState state, bool want,
                                        std::function<void(GtkWindow*)> change) {
        r.handle(name, [ctx, context = std::move(context), state, want, change = std::move(change)](
                           const CommandCall&, const CommandResponder& responder) {
            if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
            change_state(ctx, responder, context, state, want, change);
        });
    };
    r.handle("window_set_fullscreen", [ctx](const CommandCall& call, const CommandResponder& responder) {
        auto on = call.args.boolean("fullscreen");
        if (!on) return responder.fail_with(std::move(on).error());
        if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
        // The flag is used twice: as the state to wait for and, inside the lambda, to choose the
        // GTK call. Both must agree, or the wait would run to its time limit.
        change_state(ctx, responder, "Set window fullscreen state", WindowState::Fullscreen, on.value(),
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
    state_change("window_minimize", "Minimize window", WindowState::Minimized, true, gtk_window_iconify);
    state_change("window_maximize", "Maximize window", WindowState::Maximized, true, gtk_window_maximize);
    // Undoes hiding, minimizing and maximizing in one go and then raises the window; fullscreen is
    // left as it is. It answers without waiting for the window manager.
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
    // gtk_window_present also shows a hidden window and brings back a minimized one, so this does
    // more than move the keyboard focus.
    r.act("window_focus", "Focus window", [](MainWindow& window) {
        gtk_window_present(window.window());
        return done();
    });
    r.act("window_is_fullscreen", "Read window fullscreen state",
          [](MainWindow& window) { return flag(window_in_state(window, WindowState::Fullscreen)); });
    r.act("window_is_maximized", "Read window maximized state",
          [](MainWindow& window) { return flag(window_in_state(window, WindowState::Maximized)); });
    r.act("window_is_minimized", "Read window minimized state",
          [](MainWindow& window) { return flag(window_in_state(window, WindowState::Minimized)); });
    // This is the widget's own show and hide flag. A minimized window, or one covered by others,
    // still counts as visible.
    r.act("window_is_visible", "Read window visibility state",
          [](MainWindow& window) { return flag(gtk_widget_get_visible(widget_of(window))); });
    r.handle("window_is_always_on_top", [ctx](const CommandCall&, const CommandResponder& responder) {
        if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
        // Needs both the configuration, read here under the AppState lock, and the window's object
        // data, read on the main thread. The inner block ends the lock before the task is posted,
        // so the lock is not held while queueing.
        bool configured = false;
        {
            auto runtime = lock_app_state(*ctx.app);
            if (!runtime) return responder.fail_with(runtime.error().display_text());
            configured = (*runtime)->config.window.always_on_top;
        }
        on_window(ctx, responder, "Read window always-on-top state", [configured](MainWindow& window) {
            const int asked = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window.window()), kKeepAboveKey));
            // With 0, nothing was requested yet and the configured value stands. Otherwise the
            // request wins: 2 gives true and 1 gives false, even if the configuration says true.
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
    // The taskbar setting is a hint to the window manager, which decides whether to follow it;
    // success means only that the hint was set.
    r.act_on_flag("window_set_skip_taskbar", "enabled", "Set window taskbar state", [](MainWindow& window, bool on) {
        gtk_window_set_skip_taskbar_hint(window.window(), on);
        return done();
    });
}

// Two kinds of command meet here: those that ask the window to close, and those that only store
// settings in ApiState and return their result through `immediate` without looking up the window.
void register_closing(Registrar& r) {
    const WindowCommandContext ctx = r.context();
    r.act("window_close", "Close window", request_close);
    r.handle("window_close_now", [ctx](const CommandCall&, const CommandResponder& responder) {
        if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
        {
            // The flag is set before the close is posted, so it is in place when the delete event
            // arrives. If the lock fails, no close is requested.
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
                 // The tray comes first: if it cannot be enabled, the command fails and the
                 // earlier close mode stays. It also runs before the ApiState lock is taken below,
                 // so the lock is not held during the tray's work.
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
                 // Switching the intercept off also drops a close_now left by window_close_now, so
                 // it does not carry over to a later switch-on. Switching it on leaves close_now
                 // alone.
                 if (!enabled.value()) api.value()->close_now = false;
                 return done();
             }));
}

void register_native(Registrar& r) {
    const WindowCommandContext ctx = r.context();
    r.handle("window_drag", [ctx](const CommandCall&, const CommandResponder& responder) {
        if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
        // Posted directly rather than through on_window, which would answer as soon as the
        // operation returns; start_window_drag keeps the responder and may answer only when the
        // button is released.
        ctx.executor->post([ctx, responder] {
            MainWindow* window = ctx.main_window ? ctx.main_window() : nullptr;
            if (!window || !window->window()) return responder.fail_with("Start window drag failed: the window is gone");
            start_window_drag(*window, responder);
        });
    });
    r.handle("window_start_resize", [ctx](const CommandCall& call, const CommandResponder& responder) {
        auto edge_text = call.args.text("edge");
        if (!edge_text) return responder.fail_with(std::move(edge_text).error());
        if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
        // Compared here because `call` is a reference that the posted task cannot keep. A call
        // from a window with another label gets the missing-handle error, since only the main
        // window can be resized this way.
        const bool own_window = call.window_label == kMainWindowLabel;
        ctx.executor->post([ctx, responder, own_window, text = edge_text.value()] {
            MainWindow* window = own_window && ctx.main_window ? ctx.main_window() : nullptr;
            if (!window || !window->window()) return responder.fail_with("The current window handle does not exist");
            // Parsed after the window lookup, so with both a missing window and an unknown edge
            // the page hears of the window.
            auto edge = parse_resize_edge(text);
            if (!edge) return responder.fail_with(std::move(edge).error());
            start_window_resize(*window, edge.value());
            responder.succeed("null");
        });
    });
    r.act("window_flash", "Request window attention", [](MainWindow& window) {
        request_window_attention(window);
        return done();
    });
    r.handle("window_open_devtools", [ctx](const CommandCall&, const CommandResponder& responder) {
        if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
        {
            auto runtime = lock_app_state(*ctx.app);
            if (!runtime) return responder.fail_with(runtime.error().display_text());
            // The configuration is read on each call and decides before anything is posted; with
            // devtools off, the window is not touched.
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

// The Registrar is gone when this returns. What stays in the dispatcher are handlers with their
// own copies of the context, whose pointers still refer to the caller's objects.
void register_window_commands(CommandDispatcher& dispatcher, const WindowCommandContext& context) {
    Registrar registrar(dispatcher, context);
    register_geometry(registrar);
    register_states(registrar);
    register_closing(registrar);
    register_native(registrar);
}

}  // namespace qv
