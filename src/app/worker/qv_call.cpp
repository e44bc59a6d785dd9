/*
 * Queues a page's call for the main script's worker without waiting for its result; the answer
 * arrives through a callback. A shared record holds what the call needs until then, and its finish
 * step serves both the worker's reply and a refusal found here. A state that cannot be locked or a
 * missing main script is answered directly, with no event.
 */
#include "app/worker/qv_call.h"

#include <optional>
#include <utility>

#include "app/state/profile_name.h"
#include "lang/value.h"

namespace qv {
namespace {

constexpr std::string_view kNoMainText =
    "The current application has no app.main configured, so QV functions cannot be called";
constexpr std::string_view kPoisonedText = "QV VM call channel is poisoned";
constexpr std::string_view kExitedText = "QV VM worker has exited";
constexpr std::string_view kFullText = "QV VM call queue is full; please try again later";

// What one call holds until it is answered: the worker and its folder stay
// alive under a running call even when the state is replaced meanwhile.
struct CallEnd {
    std::shared_ptr<VmWorkerHandle> worker;
    std::optional<TempDirGuard> folder;
    std::shared_ptr<PageEventSink> events;
    std::string window_label;
    std::string name;
    QvCallAnswer answer;

    // The order counts: the event goes out before the answer, and reply.ok() is read before the
    // reply is moved away.
    void finish(VmReply reply) {
        if (events)
            events->send(window_label, kBackendEventName, backend_event_payload(name, reply.ok(), now_unix_millis()));
        QvCallAnswer to_page = std::move(answer);
        // Let go before answering: the page's next call may replace the state.
        worker.reset();
        folder.reset();
        to_page(std::move(reply));
    }
};

}  // namespace

// For sum, true and 1000 the text is {"name":"sum","ok":true,"at":1000}.
std::string backend_event_payload(std::string_view name, bool ok, std::uint64_t at_millis) {
    std::string payload = "{\"name\":";
    json_append_quoted(payload, name);
    payload += ok ? ",\"ok\":true,\"at\":" : ",\"ok\":false,\"at\":";
    payload += std::to_string(at_millis);
    payload += '}';
    return payload;
}

void qv_call(AppState& state, std::shared_ptr<PageEventSink> events, std::string window_label, std::string name,
             boost::json::value args, QvCallAnswer answer) {
    auto end = std::make_shared<CallEnd>();
    {
        // The state stays locked only while the worker and folder are copied, not while the call
        // is queued.
        auto runtime = lock_app_state(state);
        if (!runtime) return answer(fail(runtime.error().display_text()));
        end->worker = (*runtime)->vm_worker;
        end->folder = (*runtime)->vm_folder;
    }
    if (!end->worker) return answer(fail(std::string(kNoMainText)));
    end->events = std::move(events);
    end->window_label = std::move(window_label);
    // Copied, since name itself moves into the call below.
    end->name = name;
    end->answer = std::move(answer);

    std::optional<VmCallSender> sender;
    {
        auto locked = end->worker->sender.lock();
        if (!locked) return end->finish(fail(std::string(kPoisonedText)));
        // Copying the sender lets the lock go before the send.
        sender = **locked;
    }
    if (!sender) return end->finish(fail(std::string(kExitedText)));
    VmCall call{VmReplySender([end](VmReply reply) { end->finish(std::move(reply)); }), std::move(name),
                std::move(args)};
    const SendStatus sent = sender->try_send(call);
    // The worker may already have run finish by now, so end is not touched after a successful
    // send.
    if (sent == SendStatus::Sent) return;
    // Refused: the reply's receiver comes back unanswered and is answered here.
    call.reply.take_back();
    end->finish(fail(std::string(sent == SendStatus::Full ? kFullText : kExitedText)));
}

}  // namespace qv
