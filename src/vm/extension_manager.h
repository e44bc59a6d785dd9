// The extension manager as the Vm sees it: the extensions subsystem
// implements it; a Vm holds one shared manager (child machines share it)
// once the script folder's extensions are loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vm/vm.h"

namespace qv {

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
    // An ExtensionFunction value called with `args`.
    virtual CallResult call_function(Vm& vm, const Value& entry, std::vector<Value> args, std::uint64_t pc) = 0;
    // A method bound to an extension object's type; false: member lookup
    // answers Empty.
    virtual bool has_method(const ExtensionObjectHandle& object, std::string_view name) const = 0;
    // Called once the handle is known not to be disposed.
    virtual CallResult call_method(Vm& vm, const Value& receiver, std::string_view name, std::vector<Value> args,
                                   std::uint64_t pc) = 0;
};

// Generations of the extension runtimes that exist now (script runtimes,
// WebAssembly instances), process-wide. A handle names the generation of
// the runtime that made it; once that runtime is gone the handle can reach
// nothing, whatever else remembers it.
std::uint64_t extension_generation_open();
void extension_generation_close(std::uint64_t generation);
bool extension_generation_live(std::uint64_t generation);

// The handles of one calling machine (and its template forks) on which a
// disposing method of a WebAssembly extension succeeded: calls on them fail
// as expired. Emptied when a manager is installed. Holds at most kLimit
// handles of live runtimes: the handles of runtimes that are gone are
// forgotten to make room, so a program may dispose objects without end.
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
    // Whether disposing `h` may be recorded: it is held already, or there is
    // room (after forgetting the handles of runtimes that are gone).
    bool admits(const ExtensionObjectHandle& h) {
        if (set_.size() < kLimit || contains(h)) return true;
        std::erase_if(set_, [](const Key& k) { return !extension_generation_live(k.generation); });
        return set_.size() < kLimit;
    }
    void insert(const ExtensionObjectHandle& h) { set_.insert(key_of(h)); }
    void clear() noexcept { set_.clear(); }

private:
    struct Hash {
        std::size_t operator()(const Key& k) const noexcept {
            std::size_t h = std::hash<std::string>()(k.type_name);
            for (std::uint64_t v : {k.module_id, std::uint64_t{k.type_id}, k.object_id, k.generation})
                h = h * 1099511628211ull ^ std::hash<std::uint64_t>()(v);
            return h;
        }
    };
    std::unordered_set<Key, Hash> set_;
};

}  // namespace qv
