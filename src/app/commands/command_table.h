// The names of the desktop commands in the order the dispatcher compares
// them, each with the group it belongs to.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace qv {

struct CommandName {
    std::string_view name;
    std::string_view group;  // "window", "tray", ... as messages name it
};

// All 90 commands.
std::span<const CommandName> desktop_commands();

// The command's entry, by exact comparison; none for any other name.
std::optional<CommandName> find_desktop_command(std::string_view name);

}  // namespace qv
