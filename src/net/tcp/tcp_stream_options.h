// What every TCP stream of ours is set to once it is connected.
#pragma once

namespace qv {

// Small messages go out at once (no Nagle delay): scripts write whole
// messages, and an echo or a request-answer exchange would otherwise wait
// for the peer's delayed acknowledgement.
void tcp_stream_set_options(int fd) noexcept;

}  // namespace qv
