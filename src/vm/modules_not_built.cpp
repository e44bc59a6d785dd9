// Stand-ins for the modules not built yet. Each routes the calls that reach
// its module to a clear error naming the module and the method, instead of
// answering Empty; a module that registers itself replaces its stand-in, and
// its lines here go away with it. (The net folder registers its member
// rules itself, with its methods still stand-ins.)
#include <array>

#include "vm/registry.h"

namespace qv {
namespace {

constexpr std::array<std::string_view, 3> kModuleConstructors = {
    "mysql", "process", "reqwest",
};

void unbuilt_every_name(Registry& r, ValueKind kind, std::string_view module,
                        std::optional<Capability> capability = std::nullopt) {
    r.add_unbuilt_kind(kind, module, {}, true).capability = capability;
}

}  // namespace

void register_unbuilt_modules(Registry& r) {
    static const std::array<std::string, kModuleConstructors.size()> constructor_texts = [] {
        std::array<std::string, kModuleConstructors.size()> t;
        for (std::size_t i = 0; i < t.size(); ++i)
            t[i] = "the " + std::string(kModuleConstructors[i]) + " module is not built yet";
        return t;
    }();
    for (std::size_t i = 0; i < kModuleConstructors.size(); ++i)
        r.add_unbuilt_global(kModuleConstructors[i], constructor_texts[i]);

    unbuilt_every_name(r, ValueKind::Mysql, "mysql", Capability::Mysql);
    unbuilt_every_name(r, ValueKind::MysqlTransaction, "mysql", Capability::Mysql);
    unbuilt_every_name(r, ValueKind::Process, "process", Capability::Process);
    unbuilt_every_name(r, ValueKind::Reqwest, "reqwest", Capability::Http);
}

}  // namespace qv
