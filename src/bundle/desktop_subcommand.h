// The desktop engine's command line: running applications (through the
// runner the program hands in, which owns the window) and the packaging
// subcommands, printing to standard output.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

// Runs an application: a target (package or project folder) or none, and
// the application's arguments. On success it does not return.
using DesktopAppRunner =
    std::function<Result<void, DesktopError>(const std::optional<std::string>& target, std::vector<std::string> args)>;

// `args` holds the program first.
Result<void, DesktopError> run_desktop_subcommand(const std::vector<std::string>& args, const DesktopAppRunner& run_app);

// The lines of `bundle-check` for the executable at `exe`, given to `print`
// as they come: whether it carries a bundle and, when it does, its files.
Result<void, DesktopError> bundle_check(const std::filesystem::path& exe,
                                        const std::function<void(const std::string&)>& print);

// Shows a message box for start-up failures that have one; false when it
// showed nothing and the caller must report the error itself.
bool show_startup_failure_dialog(const DesktopError& error);

}  // namespace qv
