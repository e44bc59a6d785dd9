/*
 * Turns the configured extensions into the files a freedesktop desktop reads from the user's data
 * and settings folders. associated_types first decides for each extension whether its type is the
 * system's or the application's own, and that one list then drives the package, the icons, the
 * desktop entry and the defaults. The files are written before the two databases are refreshed,
 * because the refresh tools read them. A failed write ends the export and leaves the earlier files
 * in place. export_qvr_association takes the same path with one fixed type and without icons.
 */
#include "app/system/freedesktop_export.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "app/commands/command_support.h"
#include "app/system/file_associations.h"
#include "bundle/exe_resources.h"
#include "bundle/file_association_icon.h"
#include "bundle/icon_resources.h"
#include "bundle/replace_file.h"
#include "bundle/theme_icons.h"
#include "lang/value_text.h"
#include "libs/html/html_module.h"
#include "libs/fs/fs_support.h"
#include "platform/child_process.h"
#include "platform/os_error.h"

namespace qv {

namespace {

constexpr std::string_view kDefaultsGroup = "Default Applications";
// How long a database refresh may take before it is ended.
constexpr int kRefreshTimeoutMs = 20000;

// Changes ASCII letters only, so the result does not depend on the locale and the bytes of UTF-8
// characters pass through untouched.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// An absolute XDG_* folder, else the fallback under HOME.
std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* under_home) {
    const char* set = std::getenv(variable);
    // A relative path counts as unset, as the XDG base directory rules ask; otherwise the files
    // would land wherever the program was started.
    if (set && set[0] == '/') return std::filesystem::path(set);
    const char* home = std::getenv("HOME");
    if (home && home[0] != '\0') return std::filesystem::path(home) / under_home;
    return std::nullopt;
}

// A value of a desktop entry's string type.
std::string entry_value(std::string_view text) {
    // Without the escapes, a line break in a title would end the value and the rest would be read
    // as a new line of the entry. Backslashes are doubled so that they are not taken for the start
    // of an escape.
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out;
}

// The program of an Exec line: quoted, with the characters that quoting
// leaves special escaped, and "%" doubled (field codes).
std::string exec_program(const std::string& path) {
    // The result still has to pass through entry_value, which doubles the backslashes added here.
    // The path /opt/50%$a becomes "/opt/50%%\$a" here and "/opt/50%%\\$a" in the file; the desktop
    // undoes the two layers in the reverse order.
    std::string quoted = "\"";
    for (const char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// The system's type of files with the extension, when it knows one.
std::optional<std::string> known_type(std::string_view extension) {
    // The guess rests on the name alone, as no file contents are passed, so any stem before the
    // dot will do.
    const std::string name = "file." + std::string(extension);
    gboolean uncertain = FALSE;
    gchar* guessed = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
    std::optional<std::string> type;
    // An uncertain guess counts as no type at all, which makes the extension get a type of our
    // own.
    if (guessed && !uncertain && !g_content_type_is_unknown(guessed)) {
        gchar* mime = g_content_type_get_mime_type(guessed);
        if (mime) type = mime;
        g_free(mime);
    }
    g_free(guessed);
    return type;
}

DesktopError export_error(const std::filesystem::path& path, std::string_view cause) {
    return DesktopError::io_text("Export file associations failed: " + path.string() + ": " + std::string(cause));
}

Result<void, DesktopError> write_file(const std::filesystem::path& path, std::string_view text) {
    // The folders may be missing in a new home, so they are made before the file is written.
    if (auto made = fs_support::create_dir_all(path.parent_path().string()); !made)
        return fail(export_error(path.parent_path(), made.error()));
    if (auto written = replace_file_contents(path, text, 0644); !written) return fail(export_error(path, written.error()));
    return {};
}

// Our entry as the default of our types that have none yet. A list that
// cannot be read is left alone.
Result<void, DesktopError> set_own_defaults(const std::filesystem::path& list, const std::string& desktop_id,
                                            const std::vector<AssociatedType>& types) {
    std::error_code ec;
    // When the list is a symbolic link, the path is resolved so that the new contents go to the
    // file it leads to and the link itself stays. A list that does not exist yet keeps its plain
    // path.
    const std::filesystem::path target = std::filesystem::exists(list, ec) ? std::filesystem::canonical(list, ec) : list;
    GKeyFile* file = g_key_file_new();
    GError* error = nullptr;
    // The whole list is written back after a change, so the user's comments and translated values
    // have to be kept on loading.
    const auto flags = static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
    const bool loaded = g_key_file_load_from_file(file, target.c_str(), flags, &error);
    // Only a missing file may be treated as an empty list. After any other load failure, writing
    // would replace entries that were never read.
    const bool absent = !loaded && g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
    if (error) g_error_free(error);
    bool changed = false;
    if (loaded || absent) {
        for (const AssociatedType& type : types) {
            // An existing default stays even when it names another program. This also makes later
            // starts quiet: once our entry is set, the key is found and nothing is marked as
            // changed.
            if (!type.ours || g_key_file_has_key(file, kDefaultsGroup.data(), type.mime_type.c_str(), nullptr)) continue;
            g_key_file_set_string(file, kDefaultsGroup.data(), type.mime_type.c_str(), desktop_id.c_str());
            changed = true;
        }
    }
    Result<void, DesktopError> done;
    // An unchanged list is not rewritten. The result stays a success in that case and also when
    // the list could not be loaded.
    if (changed) {
        gsize size = 0;
        gchar* data = g_key_file_to_data(file, &size, nullptr);
        done = write_file(target, std::string_view(data, size));
        g_free(data);
    }
    g_key_file_free(file);
    return done;
}

// Runs a refresh tool with its folder; nothing it does is an error of ours.
void refresh(const char* tool, const std::filesystem::path& folder) {
    ChildSpec spec;
    spec.program = tool;
    spec.args = {folder.string()};
    spec.environment = current_environment();
    spec.stdin_mode = spec.stdout_mode = spec.stderr_mode = ChildStdio::Null;
    ChildStart child;
    // A tool that cannot be started, for example because it is not installed, is passed over.
    if (child_spawn(spec, child) != 0) return;
    // Bounds the wait for the tool, which runs while the application is starting; after 20 seconds
    // it is killed.
    if (!child_await_end(child.pidfd, kRefreshTimeoutMs)) pidfd_signal(child.pidfd, SIGKILL);
    ChildExit exit;
    // Needed after a normal end and after a kill alike, since a child that is not waited for stays
    // as a zombie. The descriptor is closed only afterwards, because the wait uses it.
    child_wait(child.pidfd, exit);
    close_descriptor(child.pidfd);
}

// An icon theme's name for a type: its "/" made "-".
std::string type_icon_name(std::string type) {
    for (char& c : type)
        if (c == '/') c = '-';
    return type;
}

// The icons a build put into the executable, as icon-theme files: each
// association's group for its own types (a type the system knows keeps its
// icons), and the application's group for its desktop entry, whose icon
// name is given back. An executable without a table of ours has none.
Result<std::optional<std::string>, DesktopError> export_icons(const AppJson& config, const std::filesystem::path& exe,
                                                             const std::filesystem::path& data,
                                                             const std::vector<AssociatedType>& types) {
    auto table = exe_resources_read(exe);
    if (!table) return std::optional<std::string>();
    const auto& entries = config.app.file_associations;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        // The same position-based id that file_association_registry_values uses, so both sides
        // refer to the same icon group.
        auto id = file_association_icon_id(k);
        if (!id) return fail(std::move(id).error());
        auto icons = theme_icons_of_group(table.value(), id.value());
        if (!icons) return fail(std::move(icons).error());
        // An association without icons of its own is normal and leaves the others to be exported.
        if (icons->empty()) continue;
        for (const std::string& extension : entries[k].extensions) {
            const std::string own = association_own_type(config.app, extension);
            // Looks the extension's own type up in the list already decided. When the system's
            // type was chosen, the own name is not in the list as ours and no icon is written for
            // it.
            const bool ours = std::any_of(types.begin(), types.end(),
                                          [&](const AssociatedType& t) { return t.ours && t.mime_type == own; });
            if (!ours) continue;
            if (auto ok = write_theme_icons(data, "mimetypes", type_icon_name(own), icons.value()); !ok)
                return fail(std::move(ok).error());
        }
    }
    auto app_icons = theme_icons_of_group(table.value(), kAppIconGroupId);
    if (!app_icons) return fail(std::move(app_icons).error());
    // An empty answer makes the caller leave the Icon= line out.
    if (app_icons->empty()) return std::optional<std::string>();
    std::string name = association_desktop_id(config.app);
    // The desktop id always ends in ".desktop", so cutting that length is in range:
    // "QVApp.Notes.desktop" gives the icon name "QVApp.Notes".
    name.resize(name.size() - std::string_view(".desktop").size());
    if (auto ok = write_theme_icons(data, "apps", name, app_icons.value()); !ok) return fail(std::move(ok).error());
    return std::optional<std::string>(std::move(name));
}

}  // namespace

std::string association_desktop_id(const AppInfo& app) { return "QVApp." + association_name_part(app) + ".desktop"; }

// Lower case is applied to the whole name, so "TXT" and "txt" share one type: with the name part
// "My_App" both give "application/x-qvapp-my_app-txt". known_type results are compared with this
// exact text.
std::string association_own_type(const AppInfo& app, std::string_view extension) {
    return lower("application/x-qvapp-" + association_name_part(app) + "-" + std::string(extension));
}

std::vector<AssociatedType> associated_types(const AppJson& config) {
    std::vector<AssociatedType> types;
    for (const FileAssociationConfig& entry : config.app.file_associations) {
        const std::string description = entry.description.value_or(config.app.title + " Document");
        for (const std::string& extension : entry.extensions) {
            const std::string own = association_own_type(config.app, extension);
            // After the first export the system may report our own type for the extension. Without
            // the comparison with own, the next start would take it for a system type, and the
            // export would then delete the package that defines it.
            const auto known = known_type(extension);
            // Our package, installed by an earlier start, is known too.
            const bool ours = !known || *known == own;
            types.push_back({extension, ours ? own : *known, ours, description});
        }
    }
    return types;
}

std::string association_desktop_entry_text(const AppInfo& app, const std::filesystem::path& exe,
                                           const std::vector<AssociatedType>& types) {
    std::string exe_text;
    append_utf8_lossy(exe_text, exe.native());
    std::string mime_types;
    // The list ends with ";" after its last type too, as desktop entry lists do.
    for (const AssociatedType& type : types) mime_types += type.mime_type + ";";
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + entry_value(app.title) + "\n"
           "Exec=" + entry_value(exec_program(exe_text)) + " %f\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "MimeType=" + mime_types + "\n";
}

std::string association_mime_package_text(const std::vector<AssociatedType>& types) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n";
    for (const AssociatedType& type : types) {
        // A type the system knows already has its definition, so the package leaves it out. With
        // no type of ours the text is still valid but holds no types, and the export does not
        // write it.
        if (!type.ours) continue;
        xml += "  <mime-type type=\"" + html_escape(type.mime_type) + "\">\n";
        xml += "    <comment>" + html_escape(type.description) + "</comment>\n";
        xml += "    <glob pattern=\"*." + html_escape(type.extension) + "\"/>\n";
        xml += "  </mime-type>\n";
    }
    xml += "</mime-info>\n";
    return xml;
}

Result<void, DesktopError> export_freedesktop_associations(const AppJson& config, const std::filesystem::path& exe) {
    const auto data = xdg_folder("XDG_DATA_HOME", ".local/share");
    const auto settings = xdg_folder("XDG_CONFIG_HOME", ".config");
    // Both folders are checked before the first write, so a missing HOME leaves nothing half
    // exported.
    if (!data || !settings) return fail(DesktopError::io_text("Export file associations failed: HOME is not set"));
    const std::vector<AssociatedType> types = associated_types(config);
    const std::string desktop_id = association_desktop_id(config.app);
    const std::string package_name = "QVApp." + association_name_part(config.app) + ".xml";

    const std::filesystem::path package = *data / "mime" / "packages" / package_name;
    bool any_own = false;
    // One own type is enough to need the package file; the list may mix own and system types.
    for (const AssociatedType& type : types) any_own = any_own || type.ours;
    if (any_own) {
        // With no own type left, for example after a configuration change, the package of an
        // earlier start is removed. That it never existed is no error.
        if (auto ok = write_file(package, association_mime_package_text(types)); !ok) return ok;
    } else if (::unlink(package.c_str()) != 0 && errno != ENOENT) {
        return fail(export_error(package, os_error_text(errno)));
    }
    // Comes before the desktop entry is written, because the entry names the icon only when its
    // files were exported.
    auto icon = export_icons(config, exe, *data, types);
    if (!icon) return fail(std::move(icon).error());
    std::string entry_text = association_desktop_entry_text(config.app, exe, types);
    // The entry text ends with a line break inside its only group, so the key can simply be
    // appended.
    if (icon.value()) entry_text += "Icon=" + entry_value(*icon.value()) + "\n";
    const std::filesystem::path entry = *data / "applications" / desktop_id;
    if (auto ok = write_file(entry, entry_text); !ok) return ok;
    // Set after the entry file exists, so the list does not name an entry that a failed write left
    // missing.
    if (auto ok = set_own_defaults(*settings / "mimeapps.list", desktop_id, types); !ok) return ok;

    // Last of all, as both tools build their databases from the files written above.
    refresh("update-mime-database", *data / "mime");
    refresh("update-desktop-database", *data / "applications");
    return {};
}

Result<void, DesktopError> export_qvr_association(const std::filesystem::path& exe) {
    const auto data = xdg_folder("XDG_DATA_HOME", ".local/share");
    const auto settings = xdg_folder("XDG_CONFIG_HOME", ".config");
    if (!data || !settings) return fail(DesktopError::io_text("Export file associations failed: HOME is not set"));
    // The type is marked as ours without asking the system, so the package is written on each call
    // and a default is set wherever none exists.
    const std::vector<AssociatedType> types = {{"qvr", std::string(kQvrMimeType), true, "QV QVR App"}};
    std::string exe_text;
    append_utf8_lossy(exe_text, exe.native());
    const std::string entry_text = "[Desktop Entry]\n"
                                   "Type=Application\n"
                                   "Name=QV QVR App\n"
                                   "Exec=" + entry_value(exec_program(exe_text)) + " run %f\n"
                                   "Terminal=false\n"
                                   "NoDisplay=true\n"
                                   "MimeType=" + std::string(kQvrMimeType) + ";\n";
    // This one id names the entry file and is also the value stored in the defaults list, so the
    // two have to stay equal.
    const std::string desktop_id(kQvrDesktopId);
    if (auto ok = write_file(*data / "mime" / "packages" / "QVLang.QVR.xml", association_mime_package_text(types)); !ok)
        return ok;
    if (auto ok = write_file(*data / "applications" / desktop_id, entry_text); !ok) return ok;
    if (auto ok = set_own_defaults(*settings / "mimeapps.list", desktop_id, types); !ok) return ok;
    refresh("update-mime-database", *data / "mime");
    refresh("update-desktop-database", *data / "applications");
    return {};
}

}  // namespace qv
