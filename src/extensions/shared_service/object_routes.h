// The routing table of a shared extension's objects. An object stays in the
// instance of the worker that made it; scripts hold host ids, which name a
// route to that worker and to the module's own object id there.
//
// A route also carries the generation of the instance that made the object:
// once the worker has rebuilt its instance the route is gone, and a handle
// of the old instance reads as no longer valid instead of reaching a new
// object under the same module id. An object returned again (a method that
// answers its receiver, or the same object twice) keeps the host id it has.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "lang/result.h"
#include "lang/value.h"

namespace qv {

struct SharedObjectRoute {
    std::uint64_t object_id = 0;   // the module's own id
    std::uint64_t generation = 0;  // the route's number, from 1
    std::uint32_t worker = 0;
    std::uint32_t type_id = 0;
    std::uint64_t instance_generation = 0;
};

class SharedObjectRoutes {
public:
    SharedObjectRoutes(std::string extension, std::uint32_t workers, std::uint32_t max_objects,
                       std::uint32_t max_worker_objects);

    // The host handle of the module's object `h`, made on `worker` by its
    // instance `instance_generation`: the one it has, or a new route.
    Result<Value> route(std::uint32_t worker, std::uint64_t instance_generation, const ExtensionObjectHandle& h);

    std::optional<SharedObjectRoute> find(std::uint64_t host_id) const;
    // After a successful dispose, or once the object is known to be gone.
    void remove(std::uint64_t host_id);
    // While a dispose of the object runs: the module may give its id to a
    // new object as soon as it has run, before the route is removed, and
    // that object must get a host id of its own. `reattach` undoes it when
    // the dispose failed.
    void detach(std::uint64_t host_id);
    void reattach(std::uint64_t host_id);
    // A worker rebuilt its instance: the objects of the old one are gone.
    void forget_instance(std::uint32_t worker, std::uint64_t instance_generation);

    std::size_t size() const;
    std::uint32_t worker_objects(std::uint32_t worker) const;

private:
    using ObjectKey = std::tuple<std::uint32_t, std::uint64_t, std::uint64_t, std::uint32_t>;  // worker, instance, id, type
    static ObjectKey key_of(const SharedObjectRoute& r) {
        return {r.worker, r.instance_generation, r.object_id, r.type_id};
    }
    void erase_locked(std::unordered_map<std::uint64_t, SharedObjectRoute>::iterator it);

    const std::string extension_;
    const std::uint32_t max_objects_;
    const std::uint32_t max_worker_objects_;
    mutable std::mutex lock_;
    std::vector<std::uint32_t> live_;  // per worker
    std::unordered_map<std::uint64_t, SharedObjectRoute> routes_;
    std::map<ObjectKey, std::uint64_t> host_ids_;
    std::uint64_t next_host_id_ = 1;
    std::uint64_t next_generation_ = 1;
};

// "extension `{}` shared object route references nonexistent worker {}"
// unless `index` is below `workers`.
Result<std::uint32_t> shared_object_route_worker(std::string_view extension, std::uint32_t workers,
                                                 std::uint32_t index);

}  // namespace qv
