// The ids of the connection tables: each new entry takes the counter, which
// then grows by one; at the largest value it stays there. Ids are never
// reused while the counter grows.
#pragma once

#include <cstdint>

namespace qv {

inline std::uint64_t table_take_id(std::uint64_t& counter) noexcept {
    const std::uint64_t id = counter;
    if (counter != UINT64_MAX) ++counter;
    return id;
}

}  // namespace qv
