// What the desktop engine's command line asks for: running an application
// (a target or none, and the application's arguments) or one of the
// packaging subcommands.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

inline constexpr std::string_view kInternalLaunchFlag = "--qv-runtime-run-qvr-v1";

struct DesktopCommand {
    enum class Kind { Run, Pack, Info, Associate, Build, BundleCheck, Export };
    Kind kind = Kind::Run;
    std::optional<std::string> target;  // Run: the package or folder; Info: the package
    std::vector<std::string> app_args;  // Run
    std::optional<std::string> platform;  // Export
};

// The arguments from `index` on, without one "--" standing exactly there.
std::vector<std::string> args_after(const std::vector<std::string>& args, std::size_t index);

// `args` holds the program first. With a bundle appended to the running
// executable every argument goes to its application.
Result<DesktopCommand, DesktopError> parse_desktop_command(const std::vector<std::string>& args, bool bundle_present);

}  // namespace qv
