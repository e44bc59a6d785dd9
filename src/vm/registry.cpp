/*
 * Builds the process-wide tables of global built-ins and per-kind methods, and answers lookups in
 * them. The first call of registry() runs the core registrations and then the host's installer, so
 * later registrations overwrite earlier ones by name or by kind. After that, callers get only a
 * const reference. Names are kept as string views, so their characters must outlive the registry.
 */
#include "vm/registry.h"

#include <mutex>

namespace qv {
namespace {

ModuleInstaller g_installer = nullptr;

}  // namespace

CallResult method_not_built(Vm& vm, const Chunk&, const Value& receiver, std::string_view name, std::vector<Value>&,
                            std::uint64_t pc) {
    const KindEntry* entry = registry().kind(receiver.kind());
    // kind() gives null for a kind without a module name, and the message then reads "the a
    // module".
    const std::string module(entry ? entry->module : std::string_view("a"));
    return fail(vm.runtime_error(std::string(value_type_name(receiver)) + "." + std::string(name) +
                                     " is not available: the " + module + " module is not built yet",
                                 pc));
}

Value method_reference(const Value& receiver, std::string_view name, bool through_this) {
    return Value::bound_method(make_ref<BoundMethodObject>(StringObject::make(name), receiver, through_this));
}

const MethodEntry* KindEntry::find(std::string_view name) const noexcept {
    for (const MethodEntry& m : methods)
        if (m.name == name) return &m;
    return nullptr;
}

void Registry::add_global(std::string_view name, BuiltinFn fn, std::optional<Capability> capability) {
    for (GlobalEntry& g : globals_) {
        if (g.name == name) {
            // The whole entry is overwritten at its old position, so an earlier capability or
            // `unbuilt` text does not survive a replacement.
            g = GlobalEntry{name, fn, capability, {}};
            return;
        }
    }
    globals_.push_back(GlobalEntry{name, fn, capability, {}});
}

void Registry::add_unbuilt_global(std::string_view name, std::string_view what) {
    add_global(name, nullptr);
    // The text is set after add_global because that call leaves `unbuilt` empty, whether it
    // replaced an entry or appended one.
    for (GlobalEntry& g : globals_)
        if (g.name == name) g.unbuilt = what;
}

const GlobalEntry* Registry::global(std::string_view name) const noexcept {
    for (const GlobalEntry& g : globals_)
        if (g.name == name) return &g;
    return nullptr;
}

KindEntry& Registry::add_kind(ValueKind kind, std::string_view module) {
    KindEntry& e = kinds_[static_cast<std::size_t>(kind)];
    // Claiming a kind again drops its earlier methods, fallback, reader and capability, so methods
    // must be added after the claim.
    e = KindEntry{};
    e.module = module;
    return e;
}

KindEntry& Registry::add_family(ValueKind kind, std::string_view module, NativeMethod family,
                                std::optional<Capability> capability) {
    KindEntry& e = add_kind(kind, module);
    e.every_name_is_method = true;
    e.fallback = family;
    e.capability = capability;
    return e;
}

KindEntry& Registry::add_module(std::string_view name, ValueKind kind, BuiltinFn constructor, NativeMethod family,
                                std::optional<Capability> capability) {
    add_global(name, constructor, capability);
    return add_family(kind, name, family, capability);
}

Value text_module_value(ValueKind kind, const std::vector<Value>& args) {
    if (args.empty()) return Value::text_value(kind, std::string_view());
    if (args[0].is_string()) return Value::text_value(kind, args[0].text_ref());
    return Value::text_value(kind, value_to_string(args[0]));
}

void Registry::add_methods(ValueKind kind, std::span<const MethodEntry> methods) {
    KindEntry& e = kinds_[static_cast<std::size_t>(kind)];
    for (const MethodEntry& m : methods) {
        bool replaced = false;
        for (MethodEntry& old : e.methods) {
            if (old.name == m.name) {
                // Only the function changes, so the name keeps its place: adding b, c to a table
                // of a, b gives a, b, c with the new b.
                old.fn = m.fn;
                replaced = true;
            }
        }
        if (!replaced) e.methods.push_back(m);
    }
}

void Registry::add_methods(ValueKind kind, std::initializer_list<MethodEntry> methods) {
    add_methods(kind, std::span<const MethodEntry>(methods.begin(), methods.size()));
}

KindEntry& Registry::add_unbuilt_kind(ValueKind kind, std::string_view module,
                                      std::span<const std::string_view> names, bool every_name_is_method) {
    KindEntry& e = add_kind(kind, module);
    // Names are listed even when the fallback would catch them, because the table also supplies
    // the kind's member list.
    for (std::string_view n : names) e.methods.push_back(MethodEntry{n, method_not_built});
    e.every_name_is_method = every_name_is_method;
    if (every_name_is_method) e.fallback = method_not_built;
    return e;
}

void set_module_installer(ModuleInstaller installer) { g_installer = installer; }

const Registry& registry() {
    // Never destroyed: task and pool threads still call built-ins while
    // the process exits.
    static const Registry* r = [] {
        auto* made = new Registry();
        register_core(*made);
        if (g_installer) g_installer(*made);
        return made;
    }();
    return *r;
}

}  // namespace qv
