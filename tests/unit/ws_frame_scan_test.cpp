/*
 * Builds raw WebSocket client frames by hand and feeds them to a scan with a 100-byte message
 * limit, to see which message size it reports from the headers. `frame` makes one frame whose
 * declared length need not match the payload behind it, and `joined` puts several into one stream.
 * The test feeds each stream twice, whole and then byte by byte. An expected 0 means that no
 * message passed the limit.
 */
#include "net/websocket/ws_frame_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

// A client frame: masked, with the length its header declares.
std::vector<std::uint8_t> frame(std::uint8_t opcode, std::uint64_t declared, bool fin = true, std::size_t payload = 0) {
    // The top bit marks the last fragment of a message; the opcode sits in the low bits.
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode)};
    if (declared < 126) {
        bytes.push_back(static_cast<std::uint8_t>(0x80 | declared));
    } else if (declared < 65536) {
        // The marker 126 announces a two-byte length, high byte first: 300 becomes 126, 1, 44. The
        // marker 127 announces eight bytes.
        bytes.push_back(0x80 | 126);
        for (int shift = 8; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(declared >> shift));
    } else {
        bytes.push_back(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(declared >> shift));
    }
    // Four bytes of masking key, which the scan must step over to find the next header.
    bytes.insert(bytes.end(), {9, 8, 7, 6});
    bytes.insert(bytes.end(), payload, 'p');
    return bytes;
}

std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> frames) {
    std::vector<std::uint8_t> all;
    for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
    return all;
}

TEST(WsFrameScan, TellsTheSizeTheHeadersDeclaredPastTheLimit) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> stream;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"at the limit", frame(1, 100, true, 100), 0},
        {"a byte past it, before any payload", frame(2, 101), 101},
        {"a 16-bit length", frame(1, 70000), 70000},
        {"a 64-bit length", frame(2, 50000000000), 50000000000},
        {"fragments add up", joined({frame(1, 60, false, 60), frame(0, 41)}), 101},
        {"a control frame between fragments counts for nothing",
         joined({frame(1, 60, false, 60), frame(9, 120, true, 120), frame(0, 40, true, 40)}), 0},
        {"each message on its own", joined({frame(1, 90, true, 90), frame(1, 90, true, 90)}), 0},
        {"the first message past the limit is the one told",
         joined({frame(1, 90, true, 90), frame(2, 300, true, 300), frame(1, 500)}), 300},
    };
    for (const Case& c : cases) {
        WsFrameScan whole(100);
        whole.feed(c.stream.data(), c.stream.size());
        EXPECT_EQ(whole.over_limit_size(), c.expected) << c.what;
        // Byte by byte, as reads may cut it, the same.
        WsFrameScan bytes(100);
        // One scan object sees all the bytes, so its state has to survive a cut inside a header.
        for (std::uint8_t b : c.stream) bytes.feed(&b, 1);
        EXPECT_EQ(bytes.over_limit_size(), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace qv
