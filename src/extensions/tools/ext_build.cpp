// `ext build [dir] [-o <file.qvs>]` and `ext check [dir|file.qvs]`.
#include <filesystem>
#include <optional>
#include <system_error>

#include "extensions/tools/ext_commands.h"
#include "extensions/tools/loadable_check.h"
#include "extensions/tools/package_writer.h"
#include "extensions/tools/project_check.h"
#include "extensions/tools/package_file.h"
#include "extensions/tools/tool_output.h"
#include "extensions/tools/tool_paths.h"
#include "lang/utf8_valid.h"
#include "libs/path/path_text.h"
#include "platform/os_error.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Ignores the case of ASCII letters, so `demo.QVS` passes. Only the path's side is folded, so
// `kPackageSuffix` must itself be lower case; it holds no dot. Comparing the sizes first keeps the
// index within both strings.
bool has_qvs_extension(std::string_view path) {
    const auto extension = path_extension(path);
    if (!extension || extension->size() != kPackageSuffix.size() || !utf8_is_valid(*extension)) return false;
    for (std::size_t i = 0; i < extension->size(); ++i) {
        char c = (*extension)[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kPackageSuffix[i]) return false;
    }
    return true;
}

// Without an `output`, `ext_build` derives the file name from the manifest.
struct BuildArguments {
    std::string folder = ".";
    std::optional<std::string> output;
};

// Options and the folder may come in any order. A repeated output option replaces the earlier one,
// while a second folder is an error.
Result<BuildArguments> read_build_arguments(ToolArgs args) {
    BuildArguments read;
    bool folder_given = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word == "-o" || word == "--out") {
            if (i + 1 >= args.size()) return fail("Missing output path: -o <file.qvs>");
            // Takes the next word whatever it looks like and steps past it, so that the loop does
            // not read it as the folder.
            read.output = args[++i];
        } else if (word.starts_with("--out=")) {
            // 6 is the length of `--out=`, so `--out=a.qvs` gives `a.qvs`. This branch must stay
            // ahead of the one for unknown options, which would match the word too.
            read.output = word.substr(6);
        } else if (word.starts_with("-")) {
            return fail("Unknown build argument " + ticked(word));
        } else if (folder_given) {
            return fail("Unexpected extra build argument " + ticked(word));
        } else {
            read.folder = word;
            folder_given = true;
        }
    }
    return read;
}

}  // namespace

// The archive is written only after the project has passed both the package check and the load
// check, so a project that fails them does not replace an earlier package.
Result<void> ext_build(ToolArgs args) {
    auto arguments = read_build_arguments(args);
    if (!arguments) return fail(std::move(arguments).error());
    auto folder = resolve_project_dir(arguments->folder);
    if (!folder) return fail(std::move(folder).error());
    std::string given;
    if (arguments->output) {
        given = *arguments->output;
    } else {
        auto manifest = read_project_manifest(folder.value());
        if (!manifest) return fail(std::move(manifest).error());
        given = manifest->name + "." + std::string(kPackageSuffix);
    }
    // Covers a name given by the user and one made from the manifest alike, before the project is
    // checked or a directory is made.
    if (!has_qvs_extension(given))
        return fail("Output extension package " + ticked(given) + " must use the ." + std::string(kPackageSuffix) +
                    " suffix");
    auto output = absolute_normalized_path(given);
    if (!output) return fail(std::move(output).error());

    auto checked = check_extension_package(folder.value(), output.value());
    if (!checked) return fail(std::move(checked).error());
    if (auto loadable = validate_extension_loadable(checked->package, folder.value()); !loadable) return loadable;

    // The archive writer then finds its directory in place; `create_directories` does not treat
    // one that already exists as an error.
    if (auto parent = path_parent(output.value()); parent && !parent->empty()) {
        std::error_code ec;
        fs::create_directories(fs::path(*parent), ec);
        if (ec)
            return fail("Failed to create output directory " + ticked(*parent) + ": " + os_error_text(ec.value()));
    }
    if (auto written = write_extension_archive(output.value(), checked->files); !written) return written;

    // Parses the file just written and puts it through the load check again, so success is
    // reported for the archive itself and not only for the folder it came from.
    auto read_back = read_extension_package(output.value());
    if (!read_back)
        return fail("Failed to read back extension package " + ticked(output.value()) + ": " + read_back.error());
    if (auto loadable = validate_extension_loadable(read_back.value(), folder.value()); !loadable) return loadable;
    tool_print_line("Built extension package: " + shown_path(output.value()));
    return {};
}

// Takes a project folder or a built package; both ways end in the load check that `ext_build`
// uses.
Result<void> ext_check(ToolArgs args) {
    if (args.size() > 1) return fail("Unexpected extra check argument " + ticked(args[1]));
    const std::string path = args.empty() ? std::string(".") : args[0];
    std::error_code ec;
    // A path that does not exist counts as no directory and goes on to `read_package_file`, whose
    // error then reports it. Passing `ec` keeps the test from throwing.
    if (fs::is_directory(fs::path(path), ec)) {
        auto folder = resolve_project_dir(path);
        if (!folder) return fail(std::move(folder).error());
        auto checked = check_extension_package(folder.value(), std::nullopt);
        if (!checked) return fail(std::move(checked).error());
        if (auto loadable = validate_extension_loadable(checked->package, folder.value()); !loadable) return loadable;
        const ExtensionManifest& m = checked->package.manifest;
        tool_print_line("Extension project check passed: " + m.name + " " + m.version + " (" +
                        std::string(extension_kind_word(m.kind)) + ")");
        return {};
    }
    auto package = read_package_file(path);
    if (!package) return fail(std::move(package).error());
    // A package file brings no project folder along, so it is validated against the current
    // directory, which must itself resolve.
    auto root = resolve_project_dir(".");
    if (!root) return fail(std::move(root).error());
    if (auto loadable = validate_extension_loadable(package.value(), root.value()); !loadable) return loadable;
    const ExtensionManifest& m = package->manifest;
    tool_print_line("Extension package check passed: " + m.name + " " + m.version + " (" +
                    std::string(extension_kind_word(m.kind)) + ")");
    return {};
}

}  // namespace qv
