// The records between the page's script calls and the "qv-app-vm" worker:
// one queued call, its one-shot reply, the worker's start answer and the
// bounded queue that carries the calls.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lang/result.h"
#include "runtime/channel.h"

namespace qv {

// A call's answer: the function's result as JSON, or a failure text.
using VmReply = Result<boost::json::value, std::string>;

inline constexpr std::string_view kVmNoResultText = "QV VM did not return a call result";

// The sending side of one call's reply. Exactly one reply goes through it:
// the first send answers, and a sender dropped without sending answers
// kVmNoResultText, so a caller is never left waiting by a dropped call.
class VmReplySender {
public:
    using Receiver = std::function<void(VmReply)>;

    explicit VmReplySender(Receiver receiver) : receiver_(std::move(receiver)) {}
    VmReplySender(VmReplySender&& other) noexcept : receiver_(std::exchange(other.receiver_, nullptr)) {}
    VmReplySender& operator=(VmReplySender&& other) noexcept;
    VmReplySender(const VmReplySender&) = delete;
    VmReplySender& operator=(const VmReplySender&) = delete;
    ~VmReplySender();

    void send(VmReply reply);
    // The receiver, given back unanswered (a call refused before it was queued).
    Receiver take_back() { return std::exchange(receiver_, nullptr); }

private:
    Receiver receiver_;
};

struct VmCall {
    VmReplySender reply;
    std::string name;         // as the page gave it
    boost::json::value args;  // as the page gave them
};

// The worker's one answer after running the main script: success, or the
// failure's display text.
using VmInitResult = Result<void, std::string>;

inline constexpr std::size_t kVmCallQueueCapacity = 128;

using VmCallChannel = BoundedChannel<VmCall>;

// One sending side of the call queue. Copies share it; the queue closes when
// the last copy goes, which ends the worker once it has served what waits.
class VmCallSender {
public:
    explicit VmCallSender(std::shared_ptr<VmCallChannel> channel);
    // Never waits: Full when kVmCallQueueCapacity calls wait, Closed once the
    // worker is gone. `call` is moved from only when it is sent.
    SendStatus try_send(VmCall& call) const;

private:
    struct Closer {
        explicit Closer(std::shared_ptr<VmCallChannel> queue) : channel(std::move(queue)) {}
        Closer(const Closer&) = delete;
        Closer& operator=(const Closer&) = delete;
        ~Closer() { channel->close(); }
        std::shared_ptr<VmCallChannel> channel;
    };
    std::shared_ptr<const Closer> closer_;
};

}  // namespace qv
