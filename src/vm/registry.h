// The module registry: what each module adds to the language, filled once
// per process from the host's list of modules (host/modules.cpp).
//
// A module supplies one `register_<module>(Registry&)` that adds its global
// built-ins, and for each value kind it owns a method table (name -> native
// function), a member reader for properties and constants, and the
// capability its methods need. Member lookup and method dispatch of those
// kinds are lookups in these tables; the method names listed here are the
// member names lookup answers with a method reference.
//
// The core kinds (numbers, texts, arrays, objects, instances, classes,
// regular expressions) keep their own families in the Vm: their dispatch is
// the hot path and needs no table.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vm/builtins.h"
#include "vm/capabilities.h"
#include "vm/vm.h"

namespace qv {

// One native method. `name` is the name it was called by (a family may
// serve several); `args` is owned by the call.
using NativeMethod = CallResult (*)(Vm& vm, const Chunk& chunk, const Value& receiver, std::string_view name,
                                    std::vector<Value>& args, std::uint64_t pc);

// Properties and constants of a kind: a value (a method reference made with
// `method_reference` included) or an error text for a name it answers, none
// for any other name (lookup goes on to the method table).
using MemberReader = std::optional<Result<Value>> (*)(const Vm& vm, const Value& receiver, std::string_view name,
                                                      bool through_this);

// The stand-in of a method whose module is not built yet:
// "{Kind}.{name} is not available: the {module} module is not built yet".
CallResult method_not_built(Vm& vm, const Chunk& chunk, const Value& receiver, std::string_view name,
                            std::vector<Value>& args, std::uint64_t pc);

// The BoundMethod member lookup answers for a method name.
Value method_reference(const Value& receiver, std::string_view name, bool through_this);

struct MethodEntry {
    std::string_view name;
    NativeMethod fn;
};

// What the registry knows of one value kind.
struct KindEntry {
    // The module's name as scripts write it ("Math", "fs", "net"), for
    // messages; empty for a kind no module has claimed.
    std::string_view module;
    MemberReader read_member = nullptr;
    // Method names in the order the kind's member list gives them.
    std::vector<MethodEntry> methods;
    // Every name gives a method reference; names missing from `methods` go
    // to `fallback` when called.
    bool every_name_is_method = false;
    // Called for a name the table lacks; null: the call answers Empty.
    NativeMethod fallback = nullptr;
    // Checked before any method of the kind runs.
    std::optional<Capability> capability;

    const MethodEntry* find(std::string_view name) const noexcept;
};

// A global built-in with the capability it checks before looking at its
// arguments.
struct GlobalEntry {
    std::string_view name;
    BuiltinFn fn = nullptr;  // null: not built yet, see `unbuilt`
    std::optional<Capability> capability;
    // What a not-built global's message says is missing.
    std::string_view unbuilt;
};

class Registry {
public:
    // A global built-in function; a later registration of the name replaces
    // an earlier one (a module replaces its not-built entry).
    void add_global(std::string_view name, BuiltinFn fn, std::optional<Capability> capability = std::nullopt);
    // Claims `kind` for `module`: the kind's table starts empty.
    KindEntry& add_kind(ValueKind kind, std::string_view module);
    // Claims `kind` for a module whose one family function serves every
    // name (the kinds member lookup answers with a method for any name).
    KindEntry& add_family(ValueKind kind, std::string_view module, NativeMethod family,
                          std::optional<Capability> capability = std::nullopt);
    // A module of one value kind: its global constructor `name` and the
    // family function of the kind, both behind `capability`.
    KindEntry& add_module(std::string_view name, ValueKind kind, BuiltinFn constructor, NativeMethod family,
                          std::optional<Capability> capability = std::nullopt);
    // Method entries appended to the kind's table, in order; a name already
    // there has its function replaced.
    void add_methods(ValueKind kind, std::initializer_list<MethodEntry> methods);
    void add_methods(ValueKind kind, std::span<const MethodEntry> methods);

    // Stand-ins for a module not built yet: every name of `method_names`
    // (and, when the kind answers every name, any other name) fails with
    // "{Kind}.{name} is not available: the {module} module is not built yet";
    // the global constructors fail likewise.
    KindEntry& add_unbuilt_kind(ValueKind kind, std::string_view module,
                                std::span<const std::string_view> method_names, bool every_name_is_method);
    // "{name}() is not available: {what}".
    void add_unbuilt_global(std::string_view name, std::string_view what);

    const KindEntry* kind(ValueKind kind) const noexcept {
        const KindEntry& e = kinds_[static_cast<std::size_t>(kind)];
        return e.module.empty() ? nullptr : &e;
    }
    const GlobalEntry* global(std::string_view name) const noexcept;

private:
    std::array<KindEntry, kValueKindCount> kinds_;
    std::vector<GlobalEntry> globals_;
};

// A value of a module kind that holds one text (`html(x)`, `crypto(x)`,
// ...): the display text of the first argument, a String's own text shared;
// the empty text without one.
Value text_module_value(ValueKind kind, const std::vector<Value>& args);

// The process's registry, filled on first use by the installer the host
// set (the Vm's own modules only, when none was set).
const Registry& registry();
using ModuleInstaller = void (*)(Registry&);
// Set once, before the first Vm runs.
void set_module_installer(ModuleInstaller installer);

// The Vm's own modules: the core globals and the QV module.
void register_core(Registry& r);

}  // namespace qv
