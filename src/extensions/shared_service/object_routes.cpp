/*
 * Maps host ids to objects living on workers, and back. One map leads from host id to route, the
 * other from worker, instance, object id and type to the host id, so an object seen before keeps
 * its id; a count per worker backs the limits. Methods that read or change these hold one mutex
 * throughout, and erase_locked relies on its caller holding it. Detaching cuts only the way back,
 * so a route may for a while have no entry in the second map.
 */
#include "extensions/shared_service/object_routes.h"

#include <iterator>
#include <limits>

namespace qv {

namespace {
// Reserved as the end mark: the last number handed out is one below it, so the counters cannot
// wrap round to numbers already used.
constexpr std::uint64_t kExhausted = std::numeric_limits<std::uint64_t>::max();
}

SharedObjectRoutes::SharedObjectRoutes(std::string extension, std::uint32_t workers, std::uint32_t max_objects,
                                       std::uint32_t max_worker_objects)
    : extension_(std::move(extension)), max_objects_(max_objects), max_worker_objects_(max_worker_objects),
      live_(workers, 0) {}

Result<std::uint32_t> shared_object_route_worker(std::string_view extension, std::uint32_t workers,
                                                 std::uint32_t index) {
    if (index < workers) return index;
    return fail("extension `" + std::string(extension) + "` shared object route references nonexistent worker " +
                std::to_string(index));
}

Result<Value> SharedObjectRoutes::route(std::uint32_t worker, std::uint64_t instance_generation,
                                        const ExtensionObjectHandle& h) {
    const std::string lead = "extension `" + extension_ + "` ";
    std::lock_guard lock(lock_);
    // Checked first because `worker` indexes `live_` below.
    auto index = shared_object_route_worker(extension_, static_cast<std::uint32_t>(live_.size()), worker);
    if (!index) return fail(std::move(index).error());
    const auto host_handle = [&](std::uint64_t host_id) {
        return Value::extension_object(
            make_ref<ExtensionObjectHandle>(h.type_name, h.module_id, h.type_id, host_id, instance_generation));
    };
    const ObjectKey key{worker, instance_generation, h.object_id, h.type_id};
    // Looked up before the limits, so an object that already has a route can be returned again
    // even when the table is full.
    if (auto known = host_ids_.find(key); known != host_ids_.end()) return host_handle(known->second);
    if (routes_.size() >= max_objects_)
        return fail(lead + "shared service exceeds object limit max_objects=" + std::to_string(max_objects_));
    if (live_[worker] >= max_worker_objects_)
        return fail(lead + "shared worker " + std::to_string(worker) +
                    " exceeds object limit max_worker_objects=" + std::to_string(max_worker_objects_));
    if (next_host_id_ == kExhausted) return fail(lead + "exhausted shared host object IDs");
    if (next_generation_ == kExhausted) return fail(lead + "exhausted shared host object generations");
    // Every check that can refuse the object lies above, so a refusal uses up no number and leaves
    // both maps and the count as they were.
    const std::uint64_t host_id = next_host_id_++;
    const std::uint64_t generation = next_generation_++;
    routes_.emplace(host_id, SharedObjectRoute{h.object_id, generation, worker, h.type_id, instance_generation});
    host_ids_.emplace(key, host_id);
    ++live_[worker];
    return host_handle(host_id);
}

std::optional<SharedObjectRoute> SharedObjectRoutes::find(std::uint64_t host_id) const {
    std::lock_guard lock(lock_);
    auto it = routes_.find(host_id);
    if (it == routes_.end()) return std::nullopt;
    return it->second;
}

void SharedObjectRoutes::erase_locked(std::unordered_map<std::uint64_t, SharedObjectRoute>::iterator it) {
    // The entry may be missing after a detach, or belong to a newer route with the same key. If
    // host id 5 is detached and the module's id then goes to an object routed as 9, removing 5
    // must leave the entry for 9.
    if (auto known = host_ids_.find(key_of(it->second)); known != host_ids_.end() && known->second == it->first)
        host_ids_.erase(known);
    std::uint32_t& live = live_[it->second.worker];
    if (live > 0) --live;
    routes_.erase(it);
}

void SharedObjectRoutes::remove(std::uint64_t host_id) {
    std::lock_guard lock(lock_);
    if (auto it = routes_.find(host_id); it != routes_.end()) erase_locked(it);
}

void SharedObjectRoutes::detach(std::uint64_t host_id) {
    std::lock_guard lock(lock_);
    auto it = routes_.find(host_id);
    if (it == routes_.end()) return;
    // The route and the worker's count stay, so `find` still answers for this host id and the
    // object still counts towards the limits.
    if (auto known = host_ids_.find(key_of(it->second)); known != host_ids_.end() && known->second == host_id)
        host_ids_.erase(known);
}

void SharedObjectRoutes::reattach(std::uint64_t host_id) {
    std::lock_guard lock(lock_);
    // emplace does not overwrite: if another route took the key in the meantime, that one keeps
    // it.
    if (auto it = routes_.find(host_id); it != routes_.end()) host_ids_.emplace(key_of(it->second), host_id);
}

void SharedObjectRoutes::forget_instance(std::uint32_t worker, std::uint64_t instance_generation) {
    std::lock_guard lock(lock_);
    for (auto it = routes_.begin(); it != routes_.end();) {
        // The next position is taken before the erase, which invalidates only the iterator of the
        // erased element.
        auto next = std::next(it);
        if (it->second.worker == worker && it->second.instance_generation == instance_generation) erase_locked(it);
        it = next;
    }
}

std::size_t SharedObjectRoutes::size() const {
    std::lock_guard lock(lock_);
    return routes_.size();
}

std::uint32_t SharedObjectRoutes::worker_objects(std::uint32_t worker) const {
    std::lock_guard lock(lock_);
    return worker < live_.size() ? live_[worker] : 0;
}

}  // namespace qv
