/*
 * Follows a WebSocket byte stream by its frame headers alone. Header bytes are gathered one at a
 * time until header_size says the header is complete; the payload it declares is then skipped by
 * count. The position is kept in the members, so a feed may end inside a header or a payload.
 */
#include "net/websocket/ws_frame_scan.h"

#include <algorithm>

namespace qv {
namespace {

// The header's length once its first two bytes are known.
std::size_t header_size(const std::uint8_t* header) noexcept {
    const std::uint8_t short_length = header[1] & 0x7F;
    // A second byte of 0xFE has the mask bit and short length 126: 2 + 2 + 4 = 8 bytes.
    const std::size_t extended = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
    return 2 + extended + ((header[1] & 0x80) ? 4 : 0);
}

std::uint64_t payload_length(const std::uint8_t* header) noexcept {
    const std::uint8_t short_length = header[1] & 0x7F;
    if (short_length < 126) return short_length;
    const std::size_t bytes = short_length == 126 ? 2 : 8;
    std::uint64_t length = 0;
    // Most significant byte first: 0x01 0x00 gives 256.
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | header[2 + i];
    return length;
}

}  // namespace

void WsFrameScan::feed(const std::uint8_t* bytes, std::size_t count) noexcept {
    while (count > 0) {
        if (payload_left_ > 0) {
            const std::uint64_t skipped = std::min<std::uint64_t>(payload_left_, count);
            payload_left_ -= skipped;
            bytes += skipped;
            count -= static_cast<std::size_t>(skipped);
            continue;
        }
        header_[header_have_++] = *bytes++;
        --count;
        // header_size reads the second byte, so two must be there first.
        if (header_have_ < 2 || header_have_ < header_size(header_)) continue;
        header_have_ = 0;
        const std::uint64_t length = payload_length(header_);
        payload_left_ = length;
        const std::uint8_t opcode = header_[0] & 0x0F;
        if (opcode >= 8) continue;  // control frames stand apart from messages
        // A continuation adds to its message; any other data frame begins one.
        message_ = opcode == 0 ? (length > UINT64_MAX - message_ ? UINT64_MAX : message_ + length) : length;
        // Only the first excess is kept: with a limit of 10, frames of 6 and 5 record 11.
        if (over_limit_ == 0 && message_ > limit_) over_limit_ = message_;
    }
}

}  // namespace qv
