// libFuzzer target: the scan of received WebSocket frame headers, on any
// bytes. Nothing crashes, and the size it reports does not depend on how
// the stream is cut into reads: the first byte picks the limit, the
// second the cut.
#include <cstddef>
#include <cstdint>

#include "net/websocket/ws_frame_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint64_t limit = std::uint64_t{1} << (data[0] % 40);
    const std::size_t step = 1 + data[1] % 7;
    data += 2;
    size -= 2;
    qv::WsFrameScan whole(limit);
    whole.feed(data, size);
    qv::WsFrameScan pieces(limit);
    for (std::size_t at = 0; at < size; at += step) pieces.feed(data + at, size - at < step ? size - at : step);
    if (whole.over_limit_size() != pieces.over_limit_size()) __builtin_trap();
    if (whole.over_limit_size() != 0 && whole.over_limit_size() <= limit) __builtin_trap();
    return 0;
}
