/*
 * Writes a fixed set of registry values that tie the .qvr extension to the given executable, then
 * calls an optional hook with the same path. The hook must be installed before the command runs,
 * or that step is skipped.
 */
#include "bundle/associate_command.h"

#include "bundle/registry_store.h"

namespace qv {

namespace {

// A function-local static is built on first use, so the hook can be set even during static
// initialisation elsewhere.
QvrAssociationExporter& exporter() {
    static QvrAssociationExporter hook;
    return hook;
}

}  // namespace

void set_qvr_association_exporter(QvrAssociationExporter hook) { exporter() = std::move(hook); }

Result<std::vector<std::string>, DesktopError> associate_command(const std::filesystem::path& engine) {
    const std::string exe = "\"" + engine.string() + "\"";
    const std::string prog_id(kQvrProgId);
    const std::string classes = "Software\\Classes\\";
    // An absent name selects a key's default value. Both paths are quoted in the open command, so
    // spaces do not split them: /opt/my qv/qv_app gives "/opt/my qv/qv_app" run "%1".
    const struct {
        std::string key;
        std::optional<std::string> name;
        std::string text;
    } values[] = {
        {classes + ".qvr", std::nullopt, prog_id},
        {classes + ".qvr\\OpenWithProgids", prog_id, ""},
        {classes + prog_id, std::nullopt, "QV QVR App"},
        {classes + prog_id + "\\DefaultIcon", std::nullopt, exe + ",0"},
        {classes + prog_id + "\\shell\\open\\command", std::nullopt, exe + " run \"%1\""},
    };
    // Stops at the first failure; values already written stay in place.
    for (const auto& v : values) {
        auto written = v.name ? registry_set_string_value(v.key, *v.name, v.text) : registry_set_default_value(v.key, v.text);
        if (!written) return fail(std::move(written).error());
    }
    if (exporter())
        if (auto exported = exporter()(engine); !exported) return fail(std::move(exported).error());
    return std::vector<std::string>{"Registered the current qv_app as the program for opening .qvr applications"};
}

}  // namespace qv
