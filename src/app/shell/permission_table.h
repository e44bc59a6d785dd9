// Which page may invoke which desktop command: the permission sets, the two
// grants (the main window, the screen-overlay windows), and the table of
// admissions they resolve to. Fixed when the program is built, apart from the
// origin of the application's entry in server and remote mode.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct CommandPermission {
    std::string_view id;
    std::span<const std::string_view> commands;
};

// The seven permission sets, in their order.
std::span<const CommandPermission> command_permissions();

// One admission of one command: local pages, or pages under `origin`
// ("scheme://host" with ":port" when it has one), in windows whose label
// matches `window_pattern`.
struct CommandAccessEntry {
    bool local = false;
    std::string origin;
    std::string_view window_pattern;
};

struct CommandAccessTable {
    std::map<std::string, std::vector<CommandAccessEntry>, std::less<>> commands;
};

// The label of the main window and the pattern of overlay windows.
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kOverlayWindowPattern = "qv-screen-overlay-*";

// `entry_origin`: the serialised origin of the application's entry URL in
// server and remote mode, which the main window's pages may come from too.
CommandAccessTable build_command_access_table(const std::optional<std::string>& entry_origin);

}  // namespace qv
