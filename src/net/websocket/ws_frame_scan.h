// Follows the frame headers of a received WebSocket byte stream as it
// passes, holding none of it: the protocol layer refuses a message whose
// frames declare more than the message limit before any of its payload is
// buffered, and this tells the size that was declared.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

class WsFrameScan {
public:
    explicit WsFrameScan(std::uint64_t message_limit) noexcept : limit_(message_limit) {}

    // The next bytes of the stream, in order.
    void feed(const std::uint8_t* bytes, std::size_t count) noexcept;

    // The size the first message above the limit declared by the frame
    // header that took it there (its earlier frames and that one); 0 while
    // no message has passed the limit.
    std::uint64_t over_limit_size() const noexcept { return over_limit_; }

private:
    std::uint64_t limit_;
    std::uint8_t header_[14] = {};
    std::size_t header_have_ = 0;
    std::uint64_t payload_left_ = 0;
    std::uint64_t message_ = 0;  // declared so far by the current message's frames
    std::uint64_t over_limit_ = 0;
};

}  // namespace qv
