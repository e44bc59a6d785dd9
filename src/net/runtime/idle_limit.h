// The idle limit of a connection's reader (`idle_ttl_ms`): none for 0, and
// none for a limit beyond what the clock can hold.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace qv {

inline std::optional<std::chrono::milliseconds> net_idle_limit(std::uint64_t ms) {
    using namespace std::chrono;
    const auto most = duration_cast<milliseconds>(steady_clock::time_point::max() - steady_clock::now());
    if (ms == 0 || ms >= static_cast<std::uint64_t>(most.count())) return std::nullopt;
    return milliseconds(static_cast<milliseconds::rep>(ms));
}

}  // namespace qv
