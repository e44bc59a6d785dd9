#include "app/shell/page_bridge.h"

#include <memory>

#include <boost/json/parse.hpp>
#include <webkit2/webkit2.h>

#include "app/shell/invocation_worker.h"
#include "app/shell/main_thread.h"

namespace qv {

namespace {

constexpr std::string_view kRelay = R"JS(window.addEventListener('qv:invoke', (event) => {
  let request;
  try { request = JSON.parse(event.detail); } catch (_) { return; }
  if (!request || typeof request !== 'object') return;
  event.preventDefault();
  const reply = (answer) => window.dispatchEvent(new CustomEvent('qv:reply', { detail: JSON.stringify(answer) }));
  let args;
  try { args = JSON.stringify(request.args === undefined ? {} : request.args); } catch (error) {
    reply({ id: request.id, ok: false, error: String(error && error.message || error) });
    return;
  }
  window.webkit.messageHandlers.qv.postMessage({ cmd: String(request.cmd), args, url: window.location.href })
    .then((value) => reply({ id: request.id, ok: true, value: value === undefined ? null : value }),
          (error) => reply({ id: request.id, ok: false,
                             error: error && error.message !== undefined ? error.message : String(error) }));
});
)JS";

struct Bridge {
    std::string window_label;
    CommandCallback commands;
    MainThreadExecutor* executor;
    InvocationWorker* worker;
};

// The page's reply object, settled and released on the main thread.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, MainThreadExecutor& executor)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))),
          executor_(&executor) {}
    ~PendingReply() {
        auto* reply = reply_;
        auto* context = context_;
        auto release = [reply, context] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        if (executor_->on_main_thread()) release();
        else executor_->post(release);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void settle(bool ok, const std::string& text) {
        if (!ok) {
            webkit_script_message_reply_return_error_message(reply_, text.c_str());
            return;
        }
        JSCValue* value = jsc_value_new_from_json(context_, text.c_str());
        if (!value) value = jsc_value_new_null(context_);
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    MainThreadExecutor* executor_;
};

std::string text_property(JSCValue* object, const char* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::string text;
    if (value && jsc_value_is_string(value)) {
        char* raw = jsc_value_to_string(value);
        text = raw;
        g_free(raw);
    }
    if (value) g_object_unref(value);
    return text;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* bridge = static_cast<Bridge*>(data);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message), *bridge->executor);
    std::string name = text_property(message, "cmd");
    std::string args = text_property(message, "args");
    std::string url = text_property(message, "url");
    MainThreadExecutor* executor = bridge->executor;
    CommandResponder responder([pending, executor](bool ok, std::string text) {
        executor->post([pending, ok, text = std::move(text)] { pending->settle(ok, text); });
    });
    const bool queued = bridge->worker->submit([bridge, name = std::move(name), args = std::move(args),
                                                url = std::move(url), responder] {
        try {
            auto parsed = parse_bridge_args(name, args);
            if (!parsed) return responder.fail_with(parsed.error());
            bridge->commands(name, parsed.value(), bridge->window_label, url, responder);
        } catch (const std::exception& error) {
            if (!responder.answered()) responder.fail_with(error.what());
        }
    });
    if (!queued) pending->settle(false, "The application is shutting down");
    return TRUE;
}

void add_script(WebKitUserContentManager* content, std::string_view source, const char* world) {
    const std::string text(source);
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

}  // namespace

std::string_view bridge_relay_script() { return kRelay; }

Result<boost::json::value> parse_bridge_args(std::string_view command, std::string_view json) {
    boost::system::error_code error;
    boost::json::parse_options options;
    options.max_depth = 64;
    boost::json::value args =
        boost::json::parse(boost::json::string_view(json.data(), json.size()), error, {}, options);
    if (error || !args.is_object())
        return fail("invalid args for command `" + std::string(command) + "`: expected a JSON object");
    return args;
}

void install_page_bridge(WebKitUserContentManager* content, PageBridgeSetup setup, MainThreadExecutor& executor,
                         InvocationWorker& worker) {
    add_script(content, kRelay, kBridgeWorld);
    for (const auto& script : setup.startup_scripts) add_script(content, script, nullptr);
    auto* bridge = new Bridge{std::move(setup.window_label), std::move(setup.commands), &executor, &worker};
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "qv", kBridgeWorld);
    g_signal_connect_data(content, "script-message-with-reply-received::qv", G_CALLBACK(on_message), bridge,
                          [](gpointer data, GClosure*) { delete static_cast<Bridge*>(data); }, GConnectFlags(0));
}

}  // namespace qv
