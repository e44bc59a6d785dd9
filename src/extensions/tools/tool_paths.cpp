/*
 * Resolves project folders, builds and checks install locations, writes files and parses versions
 * for the extension tools. Some helpers ask the file system and need the path to exist, while
 * others work on the text alone and so also suit files not made yet. The install path is built in
 * steps, folder, then file name, then both joined, and checked_install_target repeats those steps
 * on normalised text before it accepts the result. Failures come back as Result messages with the
 * offending value in backticks.
 */
#include "extensions/tools/tool_paths.h"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <unistd.h>

#include "libs/fs/fs_support.h"
#include "libs/path/path_text.h"
#include "platform/os_error.h"
#include "vm/builtins.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

}  // namespace

std::string ticked(std::string_view text) { return "`" + std::string(text) + "`"; }

bool is_help_flag(std::string_view word) noexcept { return word == "-h" || word == "--help"; }

std::string shown_path(std::string_view path) { return path_display_string(path_normalize_lexical(path)); }

Result<std::string> resolve_project_dir(std::string_view path) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(path), ec);
    if (ec) return fail("Failed to resolve directory " + ticked(path) + ": " + error_text(ec));
    // Canonicalising also succeeds for a plain file, so the kind is tested separately. If the test
    // itself fails, is_directory returns false and the same message is given.
    if (!fs::is_directory(canonical, ec)) return fail(ticked(canonical.string()) + " is not a directory");
    return canonical.string();
}

Result<std::string> absolute_normalized_path(std::string_view path) {
    // An absolute path never needs the current folder, so it still works when that folder cannot
    // be read.
    if (path_is_absolute(path)) return path_normalize_lexical(path);
    std::error_code ec;
    const fs::path current = fs::current_path(ec);
    if (ec) return fail("Failed to read current directory: " + error_text(ec));
    std::string joined = current.string();
    path_push(joined, path);
    return path_normalize_lexical(joined);
}

// Names compare as the file system does: exactly, letter case included.
std::string path_identity_key(std::string_view path) {
    std::error_code ec;
    // fs::canonical resolves symbolic links but fails when part of the path is missing; the error
    // is not reported, it only selects the lexical form.
    const fs::path canonical = fs::canonical(fs::path(path), ec);
    const std::string form = ec ? path_normalize_lexical(path) : canonical.string();
    return path_display_string(path_normalize_lexical(form));
}

std::string extension_install_dir(std::string_view project, std::string_view name) {
    std::string dir(project);
    path_push(dir, "extensions");
    path_push(dir, name);
    return dir;
}

std::string extension_package_file_name(std::string_view name, std::string_view version) {
    return std::string(name) + "-" + std::string(version) + "." + std::string(kPackageSuffix);
}

std::string extension_install_target(std::string_view project, std::string_view name, std::string_view version) {
    std::string target = extension_install_dir(project, name);
    path_push(target, extension_package_file_name(name, version));
    return target;
}

Result<std::string> checked_install_target(std::string_view project, std::string_view name,
                                           std::string_view version) {
    std::string extensions(project);
    path_push(extensions, "extensions");
    extensions = path_normalize_lexical(extensions);
    // Both sides are normalised before they are compared, so ".." steps in the name or version are
    // already folded away. With project "/p" and name "../x" the folder becomes "/p/x", whose
    // parent is "/p" and not "/p/extensions", and the target is refused.
    const fs::path folder = path_normalize_lexical(extension_install_dir(project, name));
    const std::string target = path_normalize_lexical(extension_install_target(project, name, version));
    // Two levels are checked: the file directly in the extension's folder, and that folder
    // directly in "extensions". A name such as "a/b" fails the second, being one level too deep.
    if (fs::path(target).parent_path() != folder || folder.parent_path() != fs::path(extensions))
        return fail("Extension install target " + ticked(target) + " lies outside " +
                    ticked(folder.string()));
    return target;
}

Result<void> write_whole_file(const std::string& path, std::string_view content, int create) {
    // O_CREAT is already set, so `create` only decides about an existing file: O_EXCL makes the
    // open fail, O_TRUNC empties it. The umask can narrow the 0644 mode.
    auto fd = fs_support::open_path(path, O_WRONLY | O_CREAT | O_CLOEXEC | create, 0644);
    if (!fd) return fail(std::move(fd).error());
    return fs_support::write_all(fd->get(), content);
}

Result<ManifestVersion> parse_cli_version(std::string_view text) {
    std::string_view pieces[3];
    std::size_t count = 0;
    // The last piece leaves by break before ++count runs, so count ends as the number of dots: 2
    // for "1.2.3".
    for (std::size_t start = 0;; ++count) {
        const std::size_t dot = text.find('.', start);
        if (count < 3) pieces[count] = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (count + 1 != 3) return fail("Version must use the three-part major.minor.patch format");
    std::uint64_t parts[3] = {0, 0, 0};
    for (std::size_t i = 0; i < 3; ++i) {
        // Catches "1..3" and "1.2.", which have the right number of dots but an empty piece.
        if (pieces[i].empty()) return fail("Version components may contain only digits");
        for (char c : pieces[i])
            if (c < '0' || c > '9') return fail("Version components may contain only digits");
        for (char c : pieces[i]) {
            const auto d = static_cast<std::uint64_t>(c - '0');
            // Tested before multiplying, because unsigned arithmetic would wrap silently.
            // 18446744073709551615 still passes; with a last digit of 6 the limit drops to
            // 1844674407370955160, one below the value so far, and the parse fails.
            if (parts[i] > (UINT64_MAX - d) / 10)
                return fail("Failed to parse version component: number too large to fit in target type");
            parts[i] = parts[i] * 10 + d;
        }
    }
    return ManifestVersion{parts[0], parts[1], parts[2]};
}

Result<ManifestVersion> parse_version_field(std::string_view text, std::string_view label) {
    auto version = parse_cli_version(text);
    if (!version) return fail("Invalid " + std::string(label) + " " + ticked(text) + ": " + version.error());
    return version;
}

}  // namespace qv
