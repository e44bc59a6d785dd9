// `app.json`, the configuration of a desktop application: its records, the
// reader that normalises and validates them, and a new project's starting
// files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

// The main script: "main.qv" when the resources hold it, none, or a path.
struct AppMain {
    enum class Kind { Automatic, Disabled, Script };
    Kind kind = Kind::Automatic;
    std::string path;  // Script only
    bool operator==(const AppMain&) const = default;
};

struct FileAssociationConfig {
    std::vector<std::string> extensions;
    std::optional<std::string> icon;
    std::optional<std::string> description;
    std::optional<std::string> context_menu;
    bool operator==(const FileAssociationConfig&) const = default;
};

struct AppInfo {
    std::string id;
    std::string name;
    std::string title;
    std::string version;
    std::optional<std::string> description;
    std::optional<std::string> copyright;
    std::string mode;
    std::string entry;
    std::optional<std::string> icon;
    std::string storage;
    std::vector<FileAssociationConfig> file_associations;
    AppMain main;
    // The id was made from the name (never read from or written to the file).
    bool id_generated = false;
    bool operator==(const AppInfo&) const = default;
};

struct WindowConfig {
    std::uint32_t width = 800;
    std::uint32_t height = 500;
    bool resizable = true;
    bool fullscreen = false;
    bool hide_titlebar = false;
    bool transparent = false;
    bool always_on_top = false;
    bool operator==(const WindowConfig&) const = default;
};

struct DevConfig {
    bool watch = true;
    std::uint64_t delay = 500;  // milliseconds
    bool devtools = false;
    bool console = true;
    bool operator==(const DevConfig&) const = default;
};

struct AppJson {
    AppInfo app;
    WindowConfig window;
    DevConfig dev;
    std::vector<std::string> resources;
    std::vector<std::string> exclude;
    bool operator==(const AppJson&) const = default;
};

// The reverse-domain prefix of generated application ids.
inline constexpr std::string_view kAppIdPrefix = "dev.qv";
// The entry of a remote application that names none.
inline constexpr std::string_view kRemoteEntryPlaceholder = "https://example.com/";
// The entry of a server application that names none.
inline constexpr std::string_view kServerEntryDefault = "http://127.0.0.1:18280";

std::string default_app_name();
std::string default_app_title();
std::string default_app_version();
std::string default_app_mode();
std::string default_app_storage();
// kAppIdPrefix, ".", and the name's letters and digits ("My App 2" -> my_app_2).
std::string default_app_id(std::string_view name);
// The `app` section of a file that has none, with its id generated.
AppInfo app_config_default();
AppJson app_config_clone(const AppJson& config);

// Reads, normalises and validates a configuration text.
Result<AppJson, DesktopError> parse_app_json(std::string_view text);
// The same for a file, which must be UTF-8.
Result<AppJson, DesktopError> read_app_json_file(const std::filesystem::path& path);
// Creates an empty "main.qv" and the starting "app.json" in `folder` unless
// they exist; gives the configuration in force.
Result<AppJson, DesktopError> write_default_app_json(const std::filesystem::path& folder);
// The starting "app.json" text.
std::string_view app_json_template_text();

}  // namespace qv
