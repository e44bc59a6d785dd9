/*
 * Keeps a call's reply to one delivery by moving the receiver out of its sender on use, and ties
 * the queue's closing to a Closer that sender copies share.
 */
#include "app/state/vm_call.h"

namespace qv {

VmReplySender& VmReplySender::operator=(VmReplySender&& other) noexcept {
    if (this != &other) {
        // The old receiver moves into dropped, whose destructor answers it at the end of this
        // block.
        VmReplySender dropped(std::move(*this));
        receiver_ = std::exchange(other.receiver_, nullptr);
    }
    return *this;
}

VmReplySender::~VmReplySender() {
    if (!receiver_) return;
    try {
        receiver_(fail(std::string(kVmNoResultText)));
    } catch (...) {
        // A receiver that fails has nobody left to tell.
    }
}

void VmReplySender::send(VmReply reply) {
    // Emptied before the call, so a second send, or the destructor, finds nothing to answer.
    if (Receiver receiver = std::exchange(receiver_, nullptr)) receiver(std::move(reply));
}

VmCallSender::VmCallSender(std::shared_ptr<VmCallChannel> channel)
    : closer_(std::make_shared<const Closer>(std::move(channel))) {}

SendStatus VmCallSender::try_send(VmCall& call) const { return closer_->channel->try_send(std::move(call)); }

}  // namespace qv
