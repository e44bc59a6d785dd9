/*
 * Connects the `qv` scheme of a web context to a resource callback. A request arrives on the main
 * thread, its answer is computed on the invocation worker, and the result is posted back to the
 * main thread, where WebKit objects are used. The request is kept alive by one reference across
 * that trip, released once it is finished.
 */
#include "app/shell/qv_scheme.h"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "app/shell/invocation_worker.h"
#include "app/shell/main_thread.h"

namespace qv {

namespace {

struct SchemeHandler {
    ResourceCallback resources;
    MainThreadExecutor* executor;
    InvocationWorker* worker;
};

void finish_request(WebKitURISchemeRequest* request, ResourceResponse response) {
    // Taken before the move below, which leaves the body's size unspecified.
    const gsize size = response.body.size();
    // The body moves to the heap and is served without a copy; the GBytes deletes the string when
    // its last reference goes. The stream holds its own reference, so ours can be dropped right
    // away.
    auto* kept = new std::string(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(kept->data(), size,
                                               [](gpointer text) { delete static_cast<std::string*>(text); }, kept);
    GInputStream* body = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(body, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
    // Set on the response itself: WebKit decides between showing and
    // downloading by it, the header alone is not enough.
    const std::string& type = response.content_type;
    // "text/html; charset=utf-8" is set as "text/html"; the header below keeps the full text.
    // Without a ";" the find gives npos and the whole type is used.
    webkit_uri_scheme_response_set_content_type(reply, type.substr(0, type.find(';')).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!type.empty()) soup_message_headers_append(headers, "Content-Type", type.c_str());
    if (!response.cache_control.empty())
        soup_message_headers_append(headers, "Cache-Control", response.cache_control.c_str());
    webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, reply);
    g_object_unref(reply);
    g_object_unref(body);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* handler = static_cast<SchemeHandler*>(data);
    // WebKit's own reference may end when this callback returns, before the worker has an answer.
    // Each path below must finish the request and drop this reference exactly once.
    g_object_ref(request);
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    MainThreadExecutor* executor = handler->executor;
    const bool queued = handler->worker->submit([handler, executor, request, uri = std::move(uri)] {
        ResourceResponse response;
        try {
            response = handler->resources(uri);
        } catch (const std::exception& error) {
            response = resource_error_response(500, error.what());
        }
        executor->post([request, response = std::move(response)]() mutable {
            finish_request(request, std::move(response));
            g_object_unref(request);
        });
    });
    // The task was not taken, so the request is answered here, already on the main thread.
    if (!queued) {
        finish_request(request, resource_error_response(503, "The application is shutting down"));
        g_object_unref(request);
    }
}

}  // namespace

void register_qv_scheme(WebKitWebContext* context, ResourceCallback resources, MainThreadExecutor& executor,
                        InvocationWorker& worker) {
    auto* handler = new SchemeHandler{std::move(resources), &executor, &worker};
    // The context owns the handler from here and deletes it through the callback; the executor and
    // worker are only borrowed and must outlive it.
    webkit_web_context_register_uri_scheme(context, "qv", on_request, handler,
                                           [](gpointer data) { delete static_cast<SchemeHandler*>(data); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure keeps `qv` content from counting as mixed content in secure pages; CORS-enabled lets
    // pages make cross-origin requests to the scheme.
    webkit_security_manager_register_uri_scheme_as_secure(security, "qv");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "qv");
}

}  // namespace qv
