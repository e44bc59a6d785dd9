// The floor the desktop engine's window is measured against (window.sh): a
// bare WebKitGTK window, none of the engine in it, that serves a folder as
// qv://app/ from the main thread and answers every page message with its
// own arguments, there and then. Its `window.qv` has just what the benchmark
// page calls; a `report` call prints its text as "report: TEXT".
//   desktop_bare_window <folder>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Set from the command line before the first load, then only read by `on_request`, which joins it
// to the requested path.
std::string g_root;

// Runs in the page and turns each call into a `{cmd, args}` message, which `on_message` takes
// apart. The handler is registered with a reply, so `postMessage` returns a promise and the page
// can await the answer.
constexpr const char* kShim = R"JS(if (!window.qv) (() => {
  const post = (cmd, args) => window.webkit.messageHandlers.qv.postMessage({ cmd, args });
  window.qv = {
    call: (name, ...args) => post('qv_call', { name, args }),
    app: { engine_version: () => post('app_engine_version', {}), quit: () => post('app_quit', {}) },
  };
})();)JS";

// Goes by the ending of the path, with case: "A.HTML" gets the octet-stream type of unknown files.
const char* content_type(std::string_view path) {
    const auto ends = [&](std::string_view tail) { return path.ends_with(tail); };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "application/javascript; charset=utf-8";
    if (ends(".json")) return "application/json; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".txt")) return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

// Takes over `body`: the stream frees it with `g_free`, so it must come from GLib's allocator, and
// the caller must not touch it afterwards.
void respond(WebKitURISchemeRequest* request, int status, const char* type, gchar* body, gsize size) {
    GInputStream* stream = g_memory_input_stream_new_from_data(body, static_cast<gssize>(size), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    const std::string_view full(type);
    // The response's own type goes without parameters: "text/html; charset=utf-8" is cut to
    // "text/html". Without a semicolon `find` gives `npos` and the whole text stays. The header
    // below keeps the full form.
    webkit_uri_scheme_response_set_content_type(response, std::string(full.substr(0, full.find(';'))).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    // The response takes ownership of the headers, so they are not freed here, unlike the two
    // objects released at the end.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";
    gchar* body = nullptr;
    gsize size = 0;
    // Two dots anywhere in the path give a 404 before the disk is read, even within a name such as
    // "a..b.txt". A file that cannot be read ends the same way.
    if (path.find("..") == std::string::npos &&
        g_file_get_contents((g_root + "/" + path).c_str(), &body, &size, nullptr))
        return respond(request, 200, content_type(path), body, size);
    // The text is copied with `g_strdup` because `respond` frees its body.
    respond(request, 404, "text/plain; charset=utf-8", g_strdup("not found"), std::strlen("not found"));
}

// Both the property and its text are new references that have to be released, so the text is
// copied out first. A missing property is not an error: it reads as "undefined".
std::string text_property(JSCValue* object, const char* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    char* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);
    g_object_unref(value);
    return text;
}

// Answers within the signal itself, with the arguments as they came, so the page's promise costs
// little beyond the message's way there and back. Unknown commands get the same answer.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
    const std::string cmd = text_property(message, "cmd");
    JSCValue* args = jsc_value_object_get_property(message, "args");
    if (cmd == "qv_call") {
        JSCValue* list = jsc_value_object_get_property(args, "args");
        if (text_property(args, "name") == "report") {
            JSCValue* first = jsc_value_object_get_property_at_index(list, 0);
            char* text = jsc_value_to_string(first);
            std::printf("report: %s\n", text);
            g_free(text);
            g_object_unref(first);
        }
        g_object_unref(list);
    } else if (cmd == "app_quit") {
        // This only asks the main loop to end, so the reply below is still given.
        gtk_main_quit();
    }
    webkit_script_message_reply_return_value(reply, args);
    g_object_unref(args);
    return TRUE;
}

// Like the engine's window: built hidden, shown when its first load starts.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    // Later load events change nothing. The view was shown beforehand, so showing the top-level
    // window makes both visible.
    if (event == WEBKIT_LOAD_STARTED) gtk_widget_show(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    // Line buffering sends each report out at once even when the output is a pipe, where it would
    // otherwise stay in the buffer.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    g_root = argv[1];
    gtk_init(&argc, &argv);

    // A profile folder of its own, as the engine's default storage has.
    const std::string profile = std::string(g_get_user_data_dir()) + "/desktop_bare_window";
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (profile + "/data").c_str(), "base-cache-directory", (profile + "/cache").c_str(),
        nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(context, "qv", on_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Pages of a custom scheme are not a secure context by default, and some web APIs are closed
    // to them; the next call lets the scheme take part in CORS requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, "qv");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "qv");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injected at document start, so `window.qv` exists before the page's own scripts run; frames
    // inside the page do not get it.
    WebKitUserScript* shim = webkit_user_script_new(kShim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, shim);
    webkit_user_script_unref(shim);
    // The name "qv" has to match in three places: here, in the signal's detail below, and in
    // `messageHandlers.qv` of the shim.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "qv", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::qv", G_CALLBACK(on_message), nullptr);

    // Context and content manager can be given only while the view is being constructed, hence the
    // plain `g_object_new`.
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bench");
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    // Connected before the load begins; otherwise the start event could pass unseen and the window
    // would stay hidden.
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    // Creates the window's native resources while it is still hidden, so the load can begin before
    // it is shown.
    gtk_widget_realize(window);
    webkit_web_view_load_uri(view, "qv://app/");
    gtk_main();
    return 0;
}
