#include "app/shell/page_bridge.h"

#include <memory>

#include <webkit2/webkit2.h>

#include "app/commands/command_table.h"
#include "app/shell/bridge_messages.h"
#include "app/shell/invocation_worker.h"
#include "app/shell/main_thread.h"

namespace qv {

namespace {

// The page's call goes on as the text the page wrote, and the native reply
// comes back as the text the page reads: nothing is decoded or encoded in
// this world. The frame's address is added here, where page scripts cannot
// change it.
constexpr std::string_view kRelay = R"JS(window.addEventListener('qv:invoke', (event) => {
  const call = event.detail;
  if (typeof call !== 'string') return;
  event.preventDefault();
  const reply = (text) => window.dispatchEvent(new CustomEvent('qv:reply', { detail: text }));
  window.webkit.messageHandlers.qv.postMessage({ call, url: window.location.href }).then(reply, (error) => {
    let id = null;
    try { id = JSON.parse(call).id; } catch (_) {}
    reply(JSON.stringify({ id, ok: false, error: error && error.message !== undefined ? error.message : String(error) }));
  });
});
)JS";

// An immediate command's call is read on the main thread only up to this
// size; a longer one is read on the worker like every other call.
constexpr std::size_t kReadOnMainThread = 4096;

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

    void settle(const std::string& reply_text) {
        JSCValue* value = jsc_value_new_string(context_, reply_text.c_str());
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

// Whichever thread answers builds the reply text; the main thread only
// hands it to the page (at once when it is the one answering).
CommandResponder reply_to(std::shared_ptr<PendingReply> pending, MainThreadExecutor& executor, std::string id) {
    return CommandResponder([pending = std::move(pending), executor = &executor, id = std::move(id)](bool ok,
                                                                                                   std::string text) {
        std::string reply = bridge_reply(id, ok, text);
        if (executor->on_main_thread()) return pending->settle(reply);
        executor->post([pending, reply = std::move(reply)] { pending->settle(reply); });
    });
}

void run_call(const Bridge& bridge, const BridgeCall& call, const std::string& url, const CommandResponder& responder) {
    if (call.refusal) return responder.fail_with(*call.refusal);
    try {
        bridge.commands(call.command, call.args, bridge.window_label, url, responder);
    } catch (const std::exception& error) {
        if (!responder.answered()) responder.fail_with(error.what());
    }
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* bridge = static_cast<Bridge*>(data);
    MainThreadExecutor& executor = *bridge->executor;
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message), executor);
    std::string text = text_property(message, "call");
    std::string url = text_property(message, "url");

    // An immediate command is answered here (see CommandName::immediate).
    const auto head = peek_bridge_head(text);
    if (head && is_immediate_command(head->command) && text.size() <= kReadOnMainThread) {
        auto call = read_bridge_call(text);
        if (call && is_immediate_command(call->command)) {
            run_call(*bridge, *call, url, reply_to(pending, executor, call->id));
            return TRUE;
        }
    }
    std::string id(head ? head->id : "null");  // for a refusal before the call is read
    const bool queued = bridge->worker->submit([bridge, pending, text = std::move(text), url = std::move(url)] {
        auto call = read_bridge_call(text);
        if (!call) return reply_to(pending, *bridge->executor, "null").fail_with("not a bridge call");
        run_call(*bridge, *call, url, reply_to(pending, *bridge->executor, call->id));
    });
    if (!queued) pending->settle(bridge_reply(id, false, "The application is shutting down"));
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
