// The extension manager as the Vm sees it: the extensions subsystem
// implements it; a Vm holds one shared manager (child machines share it)
// once the script folder's extensions are loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <deque>
#include <unordered_map>
#include <vector>

#include "vm/vm.h"

namespace qv {

// The arguments of an extension call where they lie: `values[positions[i]]`
// (the caller's registers), or `values[i]` when there are no positions.
struct ExtensionArgs {
    const Value* values = nullptr;
    const std::uint32_t* positions = nullptr;
    std::size_t count = 0;

    static ExtensionArgs of(const std::vector<Value>& list) noexcept { return {list.data(), nullptr, list.size()}; }
    std::size_t size() const noexcept { return count; }
    const Value& operator[](std::size_t i) const noexcept { return positions ? values[positions[i]] : values[i]; }
    std::vector<Value> to_vector() const {
        std::vector<Value> list;
        list.reserve(count);
        for (std::size_t i = 0; i < count; ++i) list.push_back((*this)[i]);
        return list;
    }
};

// An extension function, installed as a global of that name.
struct ExtensionEntry {
    std::string name;
    std::uint64_t module_id = 0;
    std::uint32_t call_id = 0;
};

class ExtensionManager {
public:
    virtual ~ExtensionManager() = default;
    // In registration order.
    virtual std::vector<ExtensionEntry> entries() const = 0;
    // An ExtensionFunction value called with `args`, which are read before
    // anything runs.
    virtual CallResult call_function(Vm& vm, const Value& entry, ExtensionArgs args, std::uint64_t pc) = 0;
    // A method bound to an extension object's type; false: member lookup
    // answers Empty.
    virtual bool has_method(const ExtensionObjectHandle& object, std::string_view name) const = 0;
    // Called once the handle is known not to be disposed.
    virtual CallResult call_method(Vm& vm, const Value& receiver, std::string_view name, ExtensionArgs args,
                                   std::uint64_t pc) = 0;
};

// A new generation for an extension runtime (a script runtime, a
// WebAssembly instance): process-wide, never given twice. A handle names the
// generation of the runtime that made it, so once that runtime is gone the
// handle reaches nothing, whatever else remembers it.
std::uint64_t extension_generation_open();

// The handles of one calling machine (and its template forks) on which a
// disposing method of a WebAssembly extension succeeded: calls on them fail
// as expired. Emptied when a manager is installed. It remembers the latest
// kLimit disposals: an older one is forgotten, and a call on its handle
// reaches the extension, whose own answer then holds. A handle that an
// extension returns again names a live object (a module may reuse the
// number of an object it disposed) and is forgotten too. So a program may
// dispose any number of objects.
class DisposedHandles {
public:
    static constexpr std::size_t kLimit = 4096;

    struct Key {
        std::uint64_t module_id = 0;
        std::uint32_t type_id = 0;
        std::uint64_t object_id = 0;
        std::uint64_t generation = 0;
        std::string type_name;
        bool operator==(const Key&) const = default;
    };
    static Key key_of(const ExtensionObjectHandle& h) {
        return {h.module_id, h.type_id, h.object_id, h.generation, std::string(h.type_name->view())};
    }

    bool contains(const ExtensionObjectHandle& h) const { return !set_.empty() && set_.contains(key_of(h)); }
    std::size_t size() const noexcept { return set_.size(); }
    bool empty() const noexcept { return set_.empty(); }
    void insert(const ExtensionObjectHandle& h);
    // Forgets every handle that `returned` (a call's result) holds.
    void forget_returned(const Value& returned);
    void clear() noexcept {
        set_.clear();
        order_.clear();
    }

private:
    struct Hash {
        std::size_t operator()(const Key& k) const noexcept {
            std::size_t h = std::hash<std::string>()(k.type_name);
            for (std::uint64_t v : {k.module_id, std::uint64_t{k.type_id}, k.object_id, k.generation})
                h = h * 1099511628211ull ^ std::hash<std::uint64_t>()(v);
            return h;
        }
    };
    void forget(const ExtensionObjectHandle& h);
    // Each key with the number of its disposal; `order_` lists disposals
    // oldest first, with entries of forgotten ones left behind until their turn.
    std::unordered_map<Key, std::uint64_t, Hash> set_;
    std::deque<std::pair<Key, std::uint64_t>> order_;
    std::uint64_t next_ = 0;
};

}  // namespace qv
