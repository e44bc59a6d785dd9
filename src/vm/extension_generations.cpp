// The process-wide set of live extension runtime generations.
#include <atomic>
#include <mutex>
#include <unordered_set>

#include "vm/extension_manager.h"

namespace qv {
namespace {

std::atomic<std::uint64_t> g_next{1};
std::mutex g_lock;
std::unordered_set<std::uint64_t>& live() {
    static auto* set = new std::unordered_set<std::uint64_t>();  // outlives every runtime, thread exits included
    return *set;
}

}  // namespace

std::uint64_t extension_generation_open() {
    const std::uint64_t generation = g_next.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(g_lock);
    live().insert(generation);
    return generation;
}

void extension_generation_close(std::uint64_t generation) {
    std::lock_guard lock(g_lock);
    live().erase(generation);
}

bool extension_generation_live(std::uint64_t generation) {
    std::lock_guard lock(g_lock);
    return live().contains(generation);
}

}  // namespace qv
