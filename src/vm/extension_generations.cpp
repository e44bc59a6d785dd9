// Extension runtime generations and the machine's set of disposed handles.
#include <atomic>

#include "vm/extension_manager.h"

namespace qv {

// Numbers extension runtimes from one process-wide counter, and bounds the disposed handles with a
// map for lookup and a queue for age, where forgetting a handle touches only the map.
std::uint64_t extension_generation_open() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

void DisposedHandles::insert(const ExtensionObjectHandle& h) {
    auto [it, added] = set_.try_emplace(key_of(h), next_);
    if (!added) return;
    order_.emplace_back(it->first, next_++);
    // A key inserted as 5, forgotten and inserted again as 9 leaves entry 5 stale; without
    // comparing numbers, popping it would evict the newer disposal.
    const auto held = [this](const std::pair<Key, std::uint64_t>& entry) {
        auto found = set_.find(entry.first);
        return found != set_.end() && found->second == entry.second;
    };
    // Past 8192 entries at most 4097 are held, so each sweep drops at least 4096 and its cost
    // spreads over many inserts.
    if (order_.size() > 2 * kLimit) std::erase_if(order_, [&](const auto& entry) { return !held(entry); });
    while (set_.size() > kLimit) {
        if (held(order_.front())) set_.erase(order_.front().first);
        order_.pop_front();
    }
}

void DisposedHandles::forget(const ExtensionObjectHandle& h) { set_.erase(key_of(h)); }

void DisposedHandles::forget_returned(const Value& returned) {
    // Spares walking a large result when nothing is disposed.
    if (set_.empty()) return;
    switch (returned.kind()) {
        case ValueKind::ExtensionObject: forget(returned.as_extension_object()); return;
        case ValueKind::Array:
            for (const Value& item : returned.as_array().items) forget_returned(item);
            return;
        case ValueKind::Object: {
            const ObjectMap& map = returned.as_object().map;
            for (std::size_t i = 0; i < map.size(); ++i) forget_returned(map.value_at(i));
            return;
        }
        default: return;
    }
}

}  // namespace qv
