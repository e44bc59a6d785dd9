/*
 * Turns the argument list into a command record, without touching files or running anything. The
 * tests go from most to least specific: the internal launch flag, an appended bundle, the
 * subcommand words, then a bare package name. Their order matters, since an earlier match hides
 * the later ones.
 */
#include "bundle/desktop_command_line.h"

#include <algorithm>

namespace qv {

namespace {

// Folds ASCII capitals only, so "Demo.QVR" matches. The length test comes first because the
// subtraction would wrap on shorter text.
bool ends_with_qvr(std::string_view text) {
    if (text.size() < 4) return false;
    std::string tail(text.substr(text.size() - 4));
    for (char& c : tail)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return tail == ".qvr";
}

// The kind is left at its default, Run.
DesktopCommand run(std::optional<std::string> target, std::vector<std::string> app_args) {
    DesktopCommand command;
    command.target = std::move(target);
    command.app_args = std::move(app_args);
    return command;
}

DesktopCommand of_kind(DesktopCommand::Kind kind) {
    DesktopCommand command;
    command.kind = kind;
    return command;
}

}  // namespace

std::vector<std::string> args_after(const std::vector<std::string>& args, std::size_t index) {
    if (index >= args.size()) return {};
    // Only one "--" is dropped, and only at this position: from index 3, {qv_app, run, a.qvr, --,
    // x, --} gives {x, --}.
    if (args[index] == "--") ++index;
    return {args.begin() + static_cast<std::ptrdiff_t>(index), args.end()};
}

Result<DesktopCommand, DesktopError> parse_desktop_command(const std::vector<std::string>& args, bool bundle_present) {
    // Tested ahead of the bundle, so the flag still works in an executable that carries one.
    if (args.size() >= 2 && args[1] == kInternalLaunchFlag) {
        if (args.size() < 3) return fail(DesktopError::config("Internal QVR launch argument is missing a file path"));
        return run(args[2], args_after(args, 3));
    }
    // Every argument, "--" included, belongs to the bundled application.
    if (bundle_present) return run(std::nullopt, {args.begin() + std::min<std::ptrdiff_t>(1, std::ssize(args)), args.end()});
    if (args.size() < 2) return run(std::nullopt, {});
    const std::string& word = args[1];
    if (word == "run") {
        if (args.size() < 3) return run(std::nullopt, {});
        // "run -- x" names no target; x goes to the application.
        if (args[2] == "--") return run(std::nullopt, args_after(args, 2));
        return run(args[2], args_after(args, 3));
    }
    if (word == "pack") return of_kind(DesktopCommand::Kind::Pack);
    if (word == "info") {
        if (args.size() < 3) return fail(DesktopError::config("Usage: qv_app info <app.qvr>"));
        DesktopCommand command = of_kind(DesktopCommand::Kind::Info);
        command.target = args[2];
        return command;
    }
    if (word == "associate") return of_kind(DesktopCommand::Kind::Associate);
    if (word == "build") return of_kind(DesktopCommand::Kind::Build);
    if (word == "bundle-check") return of_kind(DesktopCommand::Kind::BundleCheck);
    if (word == "export") {
        DesktopCommand command = of_kind(DesktopCommand::Kind::Export);
        // A missing platform is no error here; the field just stays empty.
        if (args.size() >= 3) command.platform = args[2];
        return command;
    }
    // Comes after the subcommand words, and accepts only package names; a folder has to be given
    // through "run".
    if (ends_with_qvr(word)) return run(word, args_after(args, 2));
    return fail(DesktopError::config("Unknown command: " + word +
                                     "\nUsage: qv_app [run|pack|info|associate|build|bundle-check|export]"));
}

}  // namespace qv
