// How `qv_app` decides to act as the desktop engine, and that start.
#pragma once

#include <filesystem>
#include <optional>

#include "bundle/desktop_subcommand.h"

namespace qv {

// Desktop mode holds when an application bundle is appended to the executable
// or when its file stem, in lower case, contains "qv_app"; no known path
// means neither.
bool desktop_mode_chosen(const std::optional<std::filesystem::path>& exe);

// Hands the process to the desktop subcommands and gives the exit status: 0 on
// success, 1 after reporting a start-up failure.
int run_desktop_entry(int argc, char** argv, const DesktopAppRunner& run_app);

}  // namespace qv
