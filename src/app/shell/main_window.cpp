/*
 * Builds the application window around a web view and turns the toolkit's signals into calls on
 * the window object. Creation chooses a profile, makes the web context from it, installs the
 * scheme and the page bridge, then makes the view and the hidden window and starts the first load.
 * From there the signals drive it: load events decide decoration and showing, policy decisions
 * keep foreign addresses out, and drops and page events reach the page as scripts posted to the
 * main thread. Closing the window clears its pointers, so code that runs afterwards tests them or
 * the shared alive flag first.
 */
#include "app/shell/main_window.h"

#include <webkit2/webkit2.h>

#include <cstdlib>
#include <iostream>

#include "app/shell/close_request.h"
#include "app/shell/drag_files.h"
#include "app/shell/gtk_loop.h"
#include "app/shell/invocation_worker.h"
#include "app/shell/link_opener.h"
#include "app/shell/main_thread.h"
#include "app/shell/script_dialogs.h"
#include "app/shell/startup_scripts.h"
#include "app/shell/access_check.h"

namespace qv {

namespace {

// An unset variable gives nullopt and one set to nothing gives an empty string, so the profile
// choice can tell the two apart. The value is copied because getenv's storage can change with a
// later change of the environment.
std::optional<std::string> process_environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// The caller owns the manager it gets and must release it. Null is not an error here: it stands
// for the global profile, for which build makes a context with WebKit's own default storage.
WebKitWebsiteDataManager* data_manager_for(const ProfileChoice& profile) {
    switch (profile.kind) {
        case ProfileKind::Ephemeral: return webkit_website_data_manager_new_ephemeral();
        case ProfileKind::Folder: {
            // Named strings keep the c_str() pointers valid until the constructor call below has
            // read them.
            const std::string data = (profile.folder / "data").string();
            const std::string cache = (profile.folder / "cache").string();
            return webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                   cache.c_str(), nullptr);
        }
        case ProfileKind::Global: break;
    }
    return nullptr;
}

// An icon with no area, or with fewer bytes than its size needs, is skipped and the window keeps
// the default one. At four bytes a pixel, 64 by 64 needs 16384 bytes. Widening the first factor
// makes the whole product a size_t.
void set_window_icon(GtkWindow* window, const RgbaImage& icon) {
    if (icon.width == 0 || icon.height == 0 || icon.pixels.size() < std::size_t{icon.width} * icon.height * 4) return;
    // The pixbuf uses the bytes it is given without copying them, so it gets a copy of its own,
    // which the callback frees with the pixbuf. The window takes its own reference, hence the
    // unref at the end.
    auto* copy = static_cast<guchar*>(g_memdup2(icon.pixels.data(), icon.pixels.size()));
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(copy, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                 static_cast<int>(icon.height), static_cast<int>(icon.width * 4),
                                                 [](guchar* pixels, gpointer) { g_free(pixels); }, nullptr);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
}

// A failed launch is only written to stderr: the callers are signal handlers that have already
// settled what happens to the load.
void open_with_gio(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::cerr << "Open " << url << " failed: " << (error ? error->message : "no handler") << '\n';
        if (error) g_error_free(error);
    }
}

}  // namespace

// Static functions, because GTK calls back through plain C pointers. The last argument is the
// MainWindow given in connect_signals, and the friendship declared in the class opens its private
// members. Where a gboolean is returned, TRUE means handled and keeps the toolkit's default from
// running.
struct MainWindowSignals {
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_top_frame_response(MainWindow& self, WebKitPolicyDecision* decision);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint, gpointer self);
};

// Makes no toolkit object; it fills in the defaults for the two callbacks, so that later code can
// call them without testing for empty ones.
MainWindow::MainWindow(MainWindowOptions options, MainThreadExecutor& executor, InvocationWorker& worker)
    : options_(std::move(options)), executor_(executor), worker_(worker), alive_(std::make_shared<std::atomic<bool>>(true)) {
    if (!options_.environment) options_.environment = process_environment;
    if (!options_.open_externally) options_.open_externally = open_with_gio;
}

// Two steps, since a constructor cannot return an error. When build fails, the unique_ptr destroys
// a half-built window, which is why the destructor tests window_ and context_ before it uses them.
Result<std::unique_ptr<MainWindow>, DesktopError> MainWindow::create(MainWindowOptions options,
                                                                     MainThreadExecutor& executor,
                                                                     InvocationWorker& worker) {
    std::unique_ptr<MainWindow> window(new MainWindow(std::move(options), executor, worker));
    if (auto built = window->build(); !built) return fail(std::move(built).error());
    return window;
}

// The flag goes down first, so that tasks send has queued return without touching this object. The
// context is released last, after the window that holds its view.
MainWindow::~MainWindow() {
    *alive_ = false;
    resource_worker_.stop();  // no request is read once the scheme's handler goes
    if (window_) {
        // Disconnecting before destroying keeps on_destroy from running, so the destructor neither
        // calls the closed callback nor quits the loop. After a close by the user window_ is null
        // and this block is skipped.
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
    if (context_) g_object_unref(context_);
}

// Each step needs the ones before it: profile, context, scheme, bridge, view, window, signals,
// load. An early return leaves what was made so far in the members, for the destructor to release.
Result<void, DesktopError> MainWindow::build() {
    const AppJson& config = options_.config;
    auto profile = choose_profile(config, options_.engine_identifier, options_.environment);
    if (!profile) return fail(std::move(profile).error());
    profile_ = std::move(profile.value());
    if (profile_.kind == ProfileKind::Folder)
        if (auto made = make_profile_folder(profile_.folder); !made) return fail(std::move(made).error());
    register_profile_directory(profile_);

    WebKitWebsiteDataManager* manager = data_manager_for(profile_);
    // The context keeps its own reference to the manager, so ours is dropped right after.
    context_ = manager ? webkit_web_context_new_with_website_data_manager(manager) : webkit_web_context_new();
    if (manager) g_object_unref(manager);
    // Registered before a view exists, so that the very first load can already use the scheme.
    // Requests are served by the window's own resource worker, not by the one that runs commands.
    register_qv_scheme(context_, options_.resources, executor_, resource_worker_);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The bridge and its startup scripts go into the content manager before the view is made from
    // it, so the first page has them too.
    install_page_bridge(content,
                        {std::string(kMainWindowLabel), main_window_startup_scripts(config, options_.development),
                         options_.commands},
                        executor_, worker_);
    // Both properties can be set only at construction; a view made without them could not be moved
    // to this context or bridge later.
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
    g_object_unref(content);
    if (!view_) return fail(DesktopError::webview("Create the web view failed"));
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), config.dev.devtools);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, options_.title.c_str());
    gtk_window_set_default_size(window_, static_cast<int>(config.window.width), static_cast<int>(config.window.height));
    gtk_window_set_resizable(window_, config.window.resizable);
    gtk_window_set_keep_above(window_, config.window.always_on_top);
    if (config.window.fullscreen) gtk_window_fullscreen(window_);
    if (options_.icon) set_window_icon(window_, *options_.icon);
    gtk_window_set_decorated(window_, FALSE);  // the first finished load decides
    // Transparency needs each of these parts: a visual with alpha, set before the window is
    // realized, no theme background painted by GTK, and a clear background in the view. If the
    // screen has no such visual, the window keeps its ordinary one.
    if (config.window.transparent) {
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window_))))
            gtk_widget_set_visual(GTK_WIDGET(window_), visual);
        gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // Only the view is shown here. The window itself stays hidden until the page load handler
    // calls the show callback from page_load_window.
    gtk_widget_show(GTK_WIDGET(view_));
    use_native_script_dialogs(view_, window_);
    // The load state must be ready and the signals connected before navigate, or the first page's
    // load events would meet an unprepared state or be missed.
    init_page_load_state(load_state_, config.window);
    connect_signals();
    // Hidden but realized: an unrealized view does not start loading.
    gtk_widget_realize(GTK_WIDGET(window_));
    navigate(options_.entry_url);
    return {};
}

// Passing `this` as the data is also what lets the destructor find the window's handlers and
// disconnect them.
void MainWindow::connect_signals() {
    g_signal_connect(view_, "load-changed", G_CALLBACK(MainWindowSignals::on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(MainWindowSignals::on_load_failed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(MainWindowSignals::on_decide_policy), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(MainWindowSignals::on_drag_data), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(MainWindowSignals::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(MainWindowSignals::on_destroy), this);
}

// Both policy handlers compare against this list, so an origin added to the options counts for
// link clicks and for top frame responses alike.
std::vector<std::string> MainWindow::own_origins() const {
    std::vector<std::string> origins{std::string(kLocalPagesOrigin)};
    origins.insert(origins.end(), options_.extra_origins.begin(), options_.extra_origins.end());
    return origins;
}

// The callbacks are given by position: decoration, shadow, show. They capture `this`, so they must
// not be kept beyond the window's life.
PageLoadWindow MainWindow::page_load_window() {
    return {
        [this](bool on) -> Result<void> {
            gtk_window_set_decorated(window_, on);
            return {};
        },
        // The window manager draws the shadow of decorated windows.
        [](bool) -> Result<void> { return {}; },
        [this]() -> Result<void> {
            gtk_widget_show(GTK_WIDGET(window_));
            return {};
        },
    };
}

// Returns before the page is there; progress and failure arrive through on_load_changed and
// on_load_failed.
void MainWindow::navigate(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }

// Depends on the developer extras setting, which build takes from config.dev.devtools.
void MainWindow::open_devtools() {
    webkit_web_inspector_show(webkit_web_view_get_inspector(view_));
}

// An event for another label is dropped without a word. For this window the script text is built
// on the calling thread, so the views passed in need not outlive the call.
void MainWindow::send(std::string_view window_label, std::string_view name, std::string_view payload_json) {
    if (window_label != kMainWindowLabel) return;
    executor_.post([this, alive = alive_, script = page_event_script(name, payload_json)] {
        // The flag is read through the task's own copy of the pointer, because `this` may be gone
        // by now; only when it is still true may view_ be read. A null view_ means the window was
        // closed while the object lives on.
        if (!*alive || !view_) return;
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

// The C callback takes a single pointer, so `done` moves to the heap, and the unique_ptr in the
// callback frees it on both the error and the success path. The answer comes later on the main
// thread, not inside this call.
void MainWindow::evaluate(const std::string& body, std::function<void(bool ok, std::string text)> done) {
    using Done = std::function<void(bool, std::string)>;
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> done(static_cast<Done*>(data));
            GError* error = nullptr;
            // Null means the script threw or could not run; the error's message then becomes the
            // text, with ok false.
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                (*done)(false, error ? error->message : "evaluation failed");
                if (error) g_error_free(error);
                return;
            }
            // A result without a JSON form, such as the undefined of a body that returns nothing,
            // gives a null pointer and is reported as the text null.
            char* json = jsc_value_to_json(value, 0);
            (*done)(true, json ? json : "null");
            g_free(json);
            g_object_unref(value);
        },
        new Done(std::move(done)));
}

// When no payload comes back for the paths, no event is sent. Otherwise it goes through send, so
// the page hears of it in a later turn of the loop.
void MainWindow::files_dropped(const std::vector<std::string>& paths) {
    if (auto payload = drop_event_payload(paths)) send(kMainWindowLabel, kDragFilesEvent, *payload);
}

// The redirected and committed stages between these two are ignored. WebKit reports finished after
// a failed load as well, so the handler hears of those too.
void MainWindowSignals::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_FINISHED)
        main_window_page_load_handler(self->load_state_,
                                      event == WEBKIT_LOAD_STARTED ? LoadPhase::Started : LoadPhase::Finished,
                                      self->page_load_window(), std::cerr);
}

// Ignoring a response makes WebKit report its load as failed. TRUE for the address that was
// diverted last suppresses the error page; other failures return FALSE and get the usual one.
gboolean MainWindowSignals::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    // The page that was there stays, without WebKit's error page.
    return uri && self->diverted_ == uri;
}

// The top frame's own pages stay; its response from another origin is
// dropped (the page that was there stays) and the address goes to the
// system. Only responses tell which frame a load is for.
gboolean MainWindowSignals::on_top_frame_response(MainWindow& self, WebKitPolicyDecision* decision) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // FALSE leaves embedded frames and subresources to WebKit's default handling.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response_decision));
    const std::string url = uri ? uri : "";
    const NavigationAction action = decide_navigation({.url = url, .main_frame = true}, self.own_origins());
    if (action == NavigationAction::Allow) return FALSE;
    // Stored before the load is stopped, so that on_load_failed already finds it when the failure
    // is reported.
    self.diverted_ = url;
    webkit_policy_decision_ignore(decision);
    if (action == NavigationAction::OpenExternally) self.options_.open_externally(url);
    return TRUE;
}

// Responses go to the top frame check. Navigations and new windows are judged here, by the address
// and by how the user asked for it.
gboolean MainWindowSignals::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return on_top_frame_response(*self, decision);
    // The cast holds because only the navigation and new window types are left, and both carry
    // this kind of decision.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string url = uri ? uri : "";
    // For a plain Ctrl and left click on a link this gives link_click true, mouse_button 1 and
    // ctrl true, with the other modifiers false. The Super key may be reported under either of two
    // masks, so both are tested.
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    NavigationRequest request{
        .url = url,
        .main_frame = false,  // not told here: the response says
        .new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
        .link_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED,
        .mouse_button = webkit_navigation_action_get_mouse_button(action),
        .ctrl = (modifiers & GDK_CONTROL_MASK) != 0,
        .shift = (modifiers & GDK_SHIFT_MASK) != 0,
        .alt = (modifiers & GDK_MOD1_MASK) != 0,
        .super = (modifiers & (GDK_SUPER_MASK | GDK_MOD4_MASK)) != 0,
    };
    // Allow returns before the decision is ignored, so WebKit carries on by default. The other two
    // both stop the load, and differ in whether the system opens the address.
    switch (decide_navigation(request, self->own_origins())) {
        case NavigationAction::Allow: return FALSE;
        case NavigationAction::OpenExternally: self->options_.open_externally(url); break;
        case NavigationAction::Refuse: break;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Connected handlers run before the view's own one for this signal, so returning early passes the
// drop on to the page, while stopping the emission keeps it here.
void MainWindowSignals::on_drag_data(GtkWidget* widget, GdkDragContext* drag, gint, gint, GtkSelectionData* selection, guint,
                              guint time, gpointer data) {
    gchar** uris = gtk_selection_data_get_uris(selection);
    if (!uris) return;  // not files: the page handles it
    std::vector<std::string> paths;
    for (gchar** uri = uris; *uri; ++uri)
        if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
            paths.emplace_back(path);
            g_free(path);
        }
    g_strfreev(uris);
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    // Reports success to the source and, with FALSE, asks it not to delete the originals as it
    // would after a move.
    gtk_drag_finish(drag, TRUE, FALSE, time);
    static_cast<MainWindow*>(data)->files_dropped(paths);
}

// TRUE keeps the window, FALSE lets GTK destroy it, which leads to on_destroy. With no ApiState
// there is no policy to ask.
gboolean MainWindowSignals::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    if (!self->options_.api) return FALSE;
    const CloseRequestWindow window{
        [self] { gtk_widget_hide(GTK_WIDGET(self->window_)); },
        self->options_.enable_default_tray,
        [self](std::string_view event, std::string_view payload) { self->send(kMainWindowLabel, event, payload); },
        self->options_.release_worker,
    };
    return window_close_requested_handler(*self->options_.api, window) == CloseDecision::Prevent;
}

// Clearing the pointers first makes later calls such as apply_config and open_again see that the
// window is gone, and stops the destructor from destroying it twice. The context stays until the
// destructor runs.
void MainWindowSignals::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    self->window_ = nullptr;
    self->view_ = nullptr;
    if (self->options_.closed) self->options_.closed();
    else quit_main_loop();
}

}  // namespace qv
