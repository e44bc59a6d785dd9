/*
 * Opens addresses and files with the desktop's default handlers, shows a file in the file manager,
 * and tells whether opening a path could run a program. Paths are turned into URIs by GIO and
 * share one launch call. GLib objects, texts and errors sit in small holders, so each early return
 * frees them.
 */
#include "app/system/system_open.h"

#include <sys/stat.h>

#include <gio/gio.h>

namespace qv {

namespace {

// GLib's error, freed when the holder goes.
struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() {
        if (error) g_error_free(error);
    }
    // The text is copied, so it outlives the GLib error it came from.
    std::string text() const { return error && error->message ? error->message : "unknown error"; }
};

template <class T>
struct GObjectRef {
    T* object = nullptr;
    ~GObjectRef() {
        if (object) g_object_unref(object);
    }
};

struct GFreeText {
    char* text = nullptr;
    ~GFreeText() { g_free(text); }
};

// Content types whose usual handlers run the file: programs, launchers,
// scripts and archives of programs.
constexpr const char* kRunnableTypes[] = {
    "application/x-desktop",        "application/x-executable",  "application/x-sharedlib",
    "application/x-shellscript",    "application/x-ms-dos-executable", "application/x-msdownload",
    "application/x-java-archive",   "application/vnd.appimage",  "application/x-msi",
};

// Compares the last eight characters without regard to ASCII case, so "Tool.DESKTOP" matches too.
bool ends_with_desktop(const std::string& path) {
    constexpr std::string_view suffix = ".desktop";
    if (path.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = path[path.size() - suffix.size() + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a bare name gives the current
// folder.
std::string parent_folder(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

Result<void> show_items(const std::string& uri) {
    GErrorHolder error;
    GObjectRef<GDBusConnection> bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error.error)};
    if (!bus.object) return fail(error.text());
    // The "^as" format reads the list up to its null end.
    const char* uris[] = {uri.c_str(), nullptr};
    // Waits at most 10 seconds for the file manager's answer. The call takes over the floating
    // parameters, so only the reply has to be released.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.object, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error.error);
    if (!reply) return fail(error.text());
    g_variant_unref(reply);
    return {};
}

}  // namespace

Result<void> open_uri_with_default_handler(const std::string& uri) {
    GErrorHolder error;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error.error)) return fail(error.text());
    return {};
}

Result<void> open_path_with_default_handler(const std::string& path) {
    GObjectRef<GFile> file{g_file_new_for_path(path.c_str())};
    GFreeText uri{g_file_get_uri(file.object)};
    return open_uri_with_default_handler(uri.text);
}

Result<void> reveal_in_file_manager(const std::string& absolute_path) {
    GObjectRef<GFile> file{g_file_new_for_path(absolute_path.c_str())};
    GFreeText uri{g_file_get_uri(file.object)};
    auto shown = show_items(uri.text);
    if (shown) return shown;
    // Without a file manager that answers on the bus, opening the parent folder is the next best;
    // the file is then not selected. If that fails as well, both causes are reported.
    auto opened = open_path_with_default_handler(parent_folder(absolute_path));
    if (opened) return opened;
    return fail(shown.error() + "; opening its folder failed too: " + opened.error());
}

bool path_runs_program(const std::string& path) {
    // Decided by name before the file is looked at, so a launcher counts even when it is missing
    // or has no execute bit.
    if (ends_with_desktop(path)) return true;
    struct stat info {};
    // Follows symbolic links, so the target decides. Folders, devices and missing paths count as
    // not running a program.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    // One execute bit is enough, whether or not it applies to the current user.
    if (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return true;
    // Reached only by files without execute bits; the type is guessed from the name, not from the
    // contents.
    GFreeText type{g_content_type_guess(path.c_str(), nullptr, 0, nullptr)};
    if (!type.text) return false;
    for (const char* runnable : kRunnableTypes)
        if (g_content_type_is_a(type.text, runnable)) return true;
    return false;
}

}  // namespace qv
