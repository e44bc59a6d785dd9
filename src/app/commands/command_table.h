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
    // Answered where the call arrives (the GTK main thread), after the
    // access check, instead of on the invocation worker. Only for commands
    // that read state fixed for the life of the process, take no lock and
    // wait for nothing: answering them costs less than the two hand-offs,
    // and nothing they do can hold the window. Everything else, anything
    // that may wait for a lock, a file, another thread or the user, runs on
    // the worker, so commands still never block the GTK thread.
    bool immediate = false;
};

// All 90 commands.
std::span<const CommandName> desktop_commands();

// The command's entry, by exact comparison; none for any other name.
std::optional<CommandName> find_desktop_command(std::string_view name);

// Whether `name` is a desktop command marked immediate.
bool is_immediate_command(std::string_view name);

}  // namespace qv
