/*
 * Carries out one desktop command per call: the arguments are parsed into a command, and a switch
 * sends it to the application runner or to a packaging operation. Helpers supply what the
 * operations need, such as the current folder or the path of the running executable, and turn a
 * missing one into an error. Errors are returned to the caller and not printed here, while normal
 * results go to standard output line by line.
 */
#include "bundle/desktop_subcommand.h"

#include <cstdio>

#include "bundle/associate_command.h"
#include "bundle/desktop_command_line.h"
#include "bundle/exe_bundle.h"
#include "bundle/exe_bundle_table.h"
#include "bundle/pack_command.h"
#include "bundle/qvr_names.h"
#include "bundle/qvr_package.h"
#include "bundle/standalone_build.h"
#include "platform/executable_path.h"

namespace qv {

namespace {

// The newline is joined to the line first so that both go out in one write. The length is passed
// explicitly, so a zero byte in a name does not cut the line short.
void print_line(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// Turns a missing path into an Io error without a system number, for the commands that cannot work
// without the executable.
Result<std::filesystem::path, DesktopError> running_executable() {
    auto exe = current_executable_path();
    if (!exe) return fail(DesktopError::io_text("the path of the running executable cannot be read"));
    return *exe;
}

// The package is opened before the first line is printed, so a file that cannot be opened yields
// only the error. The name and version lines come from the package's configuration, the format and
// build lines from its manifest.
Result<void, DesktopError> print_package_info(const std::string& path) {
    auto opened = qvr_open_file(path);
    if (!opened) return fail(std::move(opened).error());
    const QvrPackage& package = *opened.value();
    const AppInfo& app = package.configuration().app;
    print_line("QV desktop app QVR");
    print_line("Path: " + path);
    print_line("Format version: " + std::to_string(package.manifest().format_version));
    print_line("QV build version: " + package.manifest().qv_version);
    print_line("Minimum QV version: " + package.manifest().qv_min_version);
    print_line("Application ID: " + app.id);
    print_line("Application name: " + app.name);
    print_line("Window title: " + app.title);
    print_line("Application version: " + app.version);
    print_line("Run mode: " + app.mode);
    print_line("File count: " + std::to_string(qvr_list_resources(package).size()));
    print_line("QVR size: " + std::to_string(package.package_bytes()) + " bytes");
    print_line("Uncompressed size: " + std::to_string(package.uncompressed_bytes()) + " bytes");
    return {};
}

Result<void, DesktopError> check_bundle() {
    auto exe = running_executable();
    if (!exe) return fail(std::move(exe).error());
    // The header lines come out before an error of the package behind them.
    return bundle_check(exe.value(), print_line);
}

// Uses the error_code form so that a deleted or unreadable working folder becomes an Io error
// instead of an exception.
Result<std::filesystem::path, DesktopError> current_folder() {
    std::error_code ec;
    auto folder = std::filesystem::current_path(ec);
    if (ec) return fail(DesktopError::io(ec.value()));
    return folder;
}

// Takes the finished outcome of a command, so its lines appear only after the whole command has
// succeeded; on failure none of them is printed.
Result<void, DesktopError> print_lines(Result<std::vector<std::string>, DesktopError> lines) {
    if (!lines) return fail(std::move(lines).error());
    for (const std::string& line : lines.value()) print_line(line);
    return {};
}

}  // namespace

Result<void, DesktopError> bundle_check(const std::filesystem::path& exe,
                                        const std::function<void(const std::string&)>& print) {
    auto payload = exe_bundle_read(exe);
    if (!payload) return fail(std::move(payload).error());
    // A missing payload is a normal answer and ends in success; only a failed read or a damaged
    // payload is an error.
    if (!payload.value()) {
        print("No bundle detected");
        return {};
    }
    print("Bundle detected");
    print("Files:");
    std::vector<std::string> names;
    // The payload comes in two forms: zip data is opened as a package, anything else is parsed as
    // a file table. Both end in the same list of names.
    if (is_zip_data(*payload.value())) {
        // The bytes are moved into the package, so the payload must not be used after this call.
        auto package = qvr_open_bytes(std::move(*payload.value()), exe);
        if (!package) return fail(std::move(package).error());
        names = qvr_list_resources(*package.value());
    } else {
        auto bundle = exe_bundle_parse(*payload.value());
        if (!bundle) return fail(std::move(bundle).error());
        names = exe_bundle_list_files(bundle.value());
    }
    for (const std::string& name : names) print("- " + name);
    return {};
}

Result<void, DesktopError> run_desktop_subcommand(const std::vector<std::string>& args, const DesktopAppRunner& run_app) {
    const auto exe = current_executable_path();
    // An unknown executable path counts as no bundle. The parser needs this answer before it reads
    // the arguments, because it takes it as an input.
    const bool bundle_present = exe && exe_bundle_probe(*exe);
    auto command = parse_desktop_command(args, bundle_present);
    if (!command) return fail(std::move(command).error());
    DesktopCommand& c = command.value();
    switch (c.kind) {
        case DesktopCommand::Kind::Run: return run_app(c.target, std::move(c.app_args));
        // The target is dereferenced unchecked, so the parser must produce Info only together with
        // a target.
        case DesktopCommand::Kind::Info: return print_package_info(*c.target);
        case DesktopCommand::Kind::BundleCheck: return check_bundle();
        case DesktopCommand::Kind::Export:
            print_line("qv_app export: platform export support will be added later; target platform: " +
                       c.platform.value_or("current"));
            return {};
        case DesktopCommand::Kind::Pack: {
            auto folder = current_folder();
            if (!folder) return fail(std::move(folder).error());
            return print_lines(pack_command(folder.value()));
        }
        case DesktopCommand::Kind::Associate: {
            auto engine = running_executable();
            if (!engine) return fail(std::move(engine).error());
            return print_lines(associate_command(engine.value()));
        }
        case DesktopCommand::Kind::Build: {
            auto folder = current_folder();
            if (!folder) return fail(std::move(folder).error());
            // The executable path is passed on as an optional, so unlike Associate a missing path
            // does not stop the command here.
            return print_lines(build_command(folder.value(), current_executable_path()));
        }
    }
    // Every listed kind returns inside the switch; this line serves only a value outside them.
    return {};
}

// Returns false for every error, which leaves the report to the caller.
bool show_startup_failure_dialog(const DesktopError&) { return false; }

}  // namespace qv
