/*
 * Builds the full list of registry values for the configured extensions, writes them in order, and
 * then hands the same configuration to the freedesktop export. The list is complete before the
 * first write, so an icon id that cannot be made leaves the registry store untouched. All names
 * come from association_name_part, which keeps the program ids here in line with the desktop file
 * names.
 */
#include "app/system/file_associations.h"

#include <cerrno>

#include "app/system/freedesktop_export.h"
#include "bundle/file_association_icon.h"
#include "bundle/registry_store.h"
#include "lang/value_text.h"
#include "platform/executable_path.h"

namespace qv {

namespace {

constexpr std::string_view kClasses = "Software\\Classes\\";

bool name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

// Reduces the name to characters that fit in registry keys, file names and MIME types alike. A
// name such as "Größe 1" becomes "Gr__e_1": the two-byte letters and the space give one "_" each.
std::string association_name_part(const AppInfo& app) {
    const std::string& source = app.id_generated ? app.name : app.id;
    std::string part;
    for (const char c : source) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes of the form 10xxxxxx continue a UTF-8 character whose first byte has already added
        // its "_".
        if ((byte & 0xC0) == 0x80) continue;  // one "_" per character, not per byte
        part += name_character(c) ? c : '_';
    }
    return part.empty() ? "App" : part;
}

Result<std::vector<RegistryValue>, DesktopError> file_association_registry_values(const AppJson& config,
                                                                                  const std::string& exe_path) {
    const AppInfo& app = config.app;
    // Both parts are quoted so that spaces in either path do not split the command; "%1" is where
    // the shell puts the opened file.
    const std::string open_command = in_quotes(exe_path) + " " + in_quotes("%1");
    // In an icon location, ",0" picks the program's first icon by position, while a negative
    // number, as used below, names an icon by its resource id.
    const std::string default_icon = in_quotes(exe_path) + ",0";
    const std::string name_part = association_name_part(app);
    const std::string menu_verb = "QVApp." + name_part;

    std::vector<RegistryValue> values;
    const auto set = [&](std::string key, std::optional<std::string> name, std::string text) {
        values.push_back({std::move(key), std::move(name), std::move(text)});
    };
    for (std::size_t n = 0; n < app.file_associations.size(); ++n) {
        const FileAssociationConfig& entry = app.file_associations[n];
        const std::string description = entry.description.value_or(app.title + " Document");
        const std::string menu_text = entry.context_menu.value_or("Open with " + app.title);
        std::string icon = default_icon;
        if (entry.icon) {
            // The id follows from the entry's position, so the order of file_associations must
            // match the order in which the icons were numbered.
            auto id = file_association_icon_id(n);
            if (!id) return fail(std::move(id).error());
            icon = in_quotes(exe_path) + ",-" + std::to_string(id.value());
        }
        // Each extension adds eight values. With the name part "Notes" and the extension "txt",
        // the ".txt" key points to the program id "QVApp.Notes.txt", which carries the
        // description, the icon and the open command.
        for (const std::string& extension : entry.extensions) {
            const std::string dotted = "." + extension;
            const std::string prog_id = "QVApp." + name_part + "." + extension;
            const std::string classes(kClasses);
            set(classes + dotted, std::nullopt, prog_id);
            set(classes + dotted + "\\OpenWithProgids", prog_id, "");
            set(classes + prog_id, std::nullopt, description);
            set(classes + prog_id + "\\DefaultIcon", std::nullopt, icon);
            set(classes + prog_id + "\\shell\\open\\command", std::nullopt, open_command);
            // This key hangs on the extension and not on the program id, so the menu item stays
            // when another program is the default for the type.
            const std::string menu_key = classes + "SystemFileAssociations\\" + dotted + "\\shell\\" + menu_verb;
            set(menu_key, std::nullopt, menu_text);
            set(menu_key, "Icon", default_icon);
            set(menu_key + "\\command", std::nullopt, open_command);
        }
    }
    return values;
}

Result<void, DesktopError> register_file_associations(const AppJson& config, const std::filesystem::path& exe) {
    std::string exe_text;
    // The registry values take UTF-8 text, so bytes of the path that are not valid UTF-8 do not
    // survive unchanged.
    append_utf8_lossy(exe_text, exe.native());
    auto values = file_association_registry_values(config, exe_text);
    if (!values) return fail(std::move(values).error());
    for (const RegistryValue& value : values.value()) {
        auto written = value.name ? registry_set_string_value(value.key, *value.name, value.text)
                                  : registry_set_default_value(value.key, value.text);
        if (!written) return written;
    }
    return export_freedesktop_associations(config, exe);
}

Result<void, DesktopError> register_file_associations(const AppJson& config) {
    const auto exe = current_executable_path();
    if (!exe) return fail(DesktopError::io(ENOENT));
    return register_file_associations(config, *exe);
}

}  // namespace qv
