/*
 * Carries out `qv install`: it reads the arguments, fetches an extension's metadata from the
 * registry, picks a version, downloads the package and places it in the project. Checks come in
 * stages: arguments and registry record before folders are made, then size, digest, manifest and
 * loadability of the downloaded file. An InstallTransaction holds the changes to the extension's
 * folder and is committed just before the success message, while DownloadSpot owns the folder of
 * the partial file. A failed step returns its error at once and leaves cleanup to the destructors;
 * a failed README fetch is the exception and gets a generated text.
 */
#include "extensions/registry/registry_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "extensions/descriptors/names.h"
#include "extensions/manager/extension_loader.h"
#include "extensions/package/package_reader.h"
#include "extensions/registry/registry_metadata.h"
#include "extensions/registry/registry_origin.h"
#include "extensions/registry/registry_transfer.h"
#include "extensions/tools/install_transaction.h"
#include "extensions/tools/loadable_check.h"
#include "extensions/tools/tool_output.h"
#include "extensions/tools/tool_paths.h"
#include "libs/path/path_text.h"
#include "platform/os_error.h"
#include "platform/termination_signals.h"
#include "lang/ascii_case.h"

namespace qv {
namespace {

// Byte limits for the two text fetches, 1 MiB for metadata and 2 MiB for a README; each label is
// passed along with its limit.
constexpr std::uint64_t kMetadataLimit = 1048576;
constexpr std::string_view kMetadataLabel = "Extension metadata";
constexpr std::uint64_t kReadmeLimit = 2097152;
constexpr std::string_view kReadmeLabel = "Extension README";

void print_install_usage() {
    tool_print(
        "Install from the Official QV Extension Registry\n"
        "\n"
        "Usage:\n"
        "  qv install <name> [version] [--project <dir>]\n"
        "\n"
        "Examples:\n"
        "  qv install sqlite\n"
        "  qv install sqlite 1.0.0 --project examples/app\n"
        "\n");
}

// An absent name or version stays unset, which differs from an empty word. The parser accepts a
// missing name, and install_from_registry reports it; a missing version means the registry's
// latest.
struct InstallArguments {
    std::string project = ".";
    std::optional<std::string> name;
    std::optional<std::string> version;
};

// Options and plain words may be mixed: the first plain word is the name, the second the version,
// and a third is an error. "sqlite --project app 1.0.0" gives name sqlite, project app and version
// 1.0.0. If --project is repeated, the last one counts.
Result<InstallArguments> read_install_arguments(const std::vector<std::string>& args) {
    constexpr std::string_view kMissingProject = "Missing directory argument for --project";
    InstallArguments read;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word == "--project") {
            if (i + 1 >= args.size()) return fail(std::string(kMissingProject));
            // The next word is taken as the directory whatever it looks like, even with a leading
            // dash, and the index moves past it so that it is not read again as a name.
            read.project = args[++i];
        } else if (word.starts_with("--project=")) {
            // 10 is the length of "--project=".
            read.project = word.substr(10);
            if (read.project.empty()) return fail(std::string(kMissingProject));
        } else if (word.starts_with("-")) {
            return fail("Unknown install argument " + ticked(word));
        } else if (!read.name) {
            read.name = word;
        } else if (!read.version) {
            read.version = word;
        } else {
            return fail("Unexpected extra install argument " + ticked(word));
        }
    }
    return read;
}

// Both letter cases pass, so the digest has to be lowered before it is compared with the computed
// one.
bool is_hex_digest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// The registry's record of the chosen version, checked before anything on
// disk changes.
Result<void> check_registry_record(const RegistryVersion& v, const std::string& name, const std::string& base) {
    // This parse only checks the form of the version. The minimum version's parsed value is kept,
    // because it is compared with the running engine at the end.
    if (auto ok = parse_version_field(v.version, "Registry version"); !ok) return fail(std::move(ok).error());
    auto minimum = parse_version_field(v.qv_min_version, "qv_min_version");
    if (!minimum) return fail(std::move(minimum).error());
    if (v.yanked)
        return fail("Official extension " + ticked(name) + " version " + ticked(v.version) + " has been withdrawn");
    // The file name is derived from name and version, and the record must agree exactly; it is not
    // a free choice of the registry.
    const std::string expected_file = extension_package_file_name(name, v.version);
    if (v.file != expected_file)
        return fail("Registry metadata file " + ticked(v.file) + " does not match expected filename " +
                    ticked(expected_file));
    // The record's address must equal the one built here, for example the base followed by
    // "/sqlite/download/1.0.0". The download therefore cannot be sent to another host or path by
    // the metadata.
    const std::string expected_url = base + "/" + name + "/download/" + v.version;
    if (v.download_url != expected_url)
        return fail("Registry metadata download_url " + ticked(v.download_url) + " does not match official URL " +
                    ticked(expected_url));
    // Zero is refused as well as anything above the cap. The accepted size is later given to the
    // download and compared with the number of bytes received.
    if (v.size < 1 || v.size > kPackageDownloadCap)
        return fail("Registry metadata size must be in the range 1..=" + std::to_string(kPackageDownloadCap));
    if (!is_hex_digest(v.sha256))
        return fail("Registry metadata SHA-256 " + ticked(v.sha256) + " is not a 64-digit hexadecimal value");
    // Kind and abi are valid only as a pair: "qv" with "qvs-qv-1", "wasm" with "qvs-wasi-1". Two
    // known words from different pairs are still refused.
    const bool pair_known = (v.kind == "qv" && v.abi == "qvs-qv-1") || (v.kind == "wasm" && v.abi == "qvs-wasi-1");
    if (!pair_known) return fail("Registry metadata kind/abi mismatch: kind=" + v.kind + " abi=" + v.abi);
    auto current = parse_cli_version(kEngineVersionText);
    if (!current) return fail(std::move(current).error());
    // An engine exactly at the minimum version is accepted.
    if (minimum.value() > current.value())
        return fail("Extension " + ticked(name) + " " + v.version + " requires QV >= " + v.qv_min_version +
                    "; current version is " + std::string(kEngineVersionText));
    return {};
}

// The downloaded package's manifest against the registry's record.
Result<void> check_manifest_matches(const ExtensionManifest& m, const RegistryVersion& v, const std::string& name) {
    // Builds the error for one differing field. The comparisons below stop at the first
    // difference, so a package with several reports just one.
    auto mismatch = [](std::string_view what, std::string_view package, std::string_view registry_what,
                       std::string_view registry) {
        return fail("Package " + std::string(what) + " " + ticked(package) + " does not match registry " +
                    std::string(registry_what) + " " + ticked(registry));
    };
    if (m.name != name) return mismatch("manifest.name", m.name, "name", name);
    if (m.version != v.version) return mismatch("manifest.version", m.version, "version", v.version);
    // The manifest holds its kind as a typed value and the record as text, so it is turned into
    // its word before the comparison.
    const std::string_view kind = extension_kind_word(m.kind);
    if (kind != v.kind) return mismatch("manifest.kind", kind, "kind", v.kind);
    if (m.abi != v.abi) return mismatch("manifest.abi", m.abi, "abi", v.abi);
    if (m.qv_min_version != v.qv_min_version)
        return mismatch("qv_min_version", m.qv_min_version, "qv_min_version", v.qv_min_version);
    return {};
}

// Where a package downloads: a folder of its own inside the extension's,
// one level deeper than the loader looks, so that no load takes a partial
// file for a package. What an earlier install left there (a SIGKILL) goes
// first; the folder goes with the spot, whatever the install's outcome.
class DownloadSpot {
public:
    static Result<DownloadSpot> make(const std::string& folder, const std::string& name, const std::string& version) {
        DownloadSpot spot;
        spot.holder_ = folder;
        path_push(spot.holder_, ".download");
        // Clearing has to come before mkdir, which fails if the folder already exists.
        if (auto cleared = clear_leftovers(folder, spot.holder_, name); !cleared) return fail(cleared.error());
        if (::mkdir(spot.holder_.c_str(), 0755) != 0)
            return fail("Failed to create download directory " + ticked(spot.holder_) + ": " + os_error_text(errno));
        spot.file_ = spot.holder_;
        path_push(spot.file_, extension_package_file_name(name, version));
        return spot;
    }
    // The source is left with empty paths, which its destructor takes as nothing to remove.
    // Without that, returning the spot from make would delete the folder just created.
    DownloadSpot(DownloadSpot&& other) noexcept
        : holder_(std::exchange(other.holder_, {})), file_(std::exchange(other.file_, {})) {}
    DownloadSpot& operator=(DownloadSpot&&) = delete;
    // The file goes before the folder because rmdir removes only an empty one. Results are
    // ignored, so a file that is no longer there does no harm.
    ~DownloadSpot() {
        if (holder_.empty()) return;
        ::unlink(file_.c_str());
        ::rmdir(holder_.c_str());
    }

    const std::string& holder() const noexcept { return holder_; }
    const std::string& file() const noexcept { return file_; }

private:
    DownloadSpot() = default;

    // The download folder, and the hidden ".{name}-*.tmp.qvs" downloads of
    // installers that wrote them beside the packages (where loads took them).
    static Result<void> clear_leftovers(const std::string& folder, const std::string& holder, const std::string& name) {
        namespace fs = std::filesystem;
        std::error_code ec;
        // symlink_status does not follow links: a dangling link is found too, and remove_all then
        // deletes the link and not what it points to.
        const bool left = fs::exists(fs::symlink_status(holder, ec));
        // Looking up a missing path can leave an error in `ec`; uncleared, it would be reported
        // below as a failed removal.
        ec.clear();
        if (left) fs::remove_all(holder, ec);
        if (ec) return fail("Failed to remove old download " + ticked(holder) + ": " + os_error_text(ec.value()));
        // The dash ends the name, so that for "sql" the prefix ".sql-" does not match the
        // leftovers of "sqlite". A file such as ".sqlite-1.0.0.tmp.qvs" matches for sqlite, while
        // a finished package without the leading dot is kept.
        const std::string prefix = "." + name + "-";
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string file = it->path().filename().string();
            if (!file.starts_with(prefix) || !file.ends_with(".tmp.qvs")) continue;
            if (::unlink(it->path().c_str()) != 0)
                return fail("Failed to remove old temporary file " + ticked(it->path().string()) + ": " +
                            os_error_text(errno));
        }
        // An error in opening or advancing the iterator ends the loop quietly, so it is looked at
        // here.
        if (ec) return fail("Failed to read extension directory: " + os_error_text(ec.value()));
        return {};
    }

    std::string holder_;
    std::string file_;
};

}  // namespace

Result<void> install_from_registry(const std::vector<std::string>& args) {
    // A help flag anywhere wins over the other arguments, even faulty ones, and counts as success.
    if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return is_help_flag(a); })) {
        print_install_usage();
        return {};
    }
    auto arguments = read_install_arguments(args);
    if (!arguments) return fail(std::move(arguments).error());
    if (!arguments->name) return fail("Missing extension name: qv install <name> [version]");
    const std::string name = *arguments->name;
    // The name goes into addresses, file names and folder paths below, so its form is checked
    // before the first of them is built.
    if (!is_snake_case_name(name))
        return fail("Extension name " + ticked(name) +
                    " may contain only lowercase letters, digits, and underscores, and must start with a lowercase "
                    "letter");
    if (arguments->version)
        if (auto ok = parse_version_field(*arguments->version, "Extension version"); !ok)
            return fail(std::move(ok).error());
    auto project = resolve_project_dir(arguments->project);
    if (!project) return fail(std::move(project).error());

    // Metadata and the choice of version.
    auto base = registry_base_address();
    if (!base) return fail(std::move(base).error());
    // With a version the address ends in "/sqlite/1.0.0", without one in "/sqlite".
    const std::string metadata_url =
        base.value() + "/" + name + (arguments->version ? "/" + *arguments->version : std::string());
    auto metadata = fetch_registry_text(metadata_url, kMetadataLimit, kMetadataLabel);
    if (!metadata) return fail(std::move(metadata).error());
    auto info = parse_registry_info(metadata.value());
    if (!info) return fail("Failed to parse official extension metadata: " + info.error());
    if (info->name != name)
        return fail("Registry metadata name " + ticked(info->name) + " does not match requested name " + ticked(name));
    // A version given by the user is looked up as it was typed; the registry's latest is used only
    // without one. Either way it must match an entry of the version list exactly.
    const std::string wanted = arguments->version ? *arguments->version : info->latest;
    if (wanted.empty()) return fail("Registry metadata is missing the latest version");
    const auto chosen = std::find_if(info->versions.begin(), info->versions.end(),
                                     [&](const RegistryVersion& v) { return v.version == wanted; });
    if (chosen == info->versions.end())
        return fail("Official extension " + ticked(info->name) + " has no version " + ticked(wanted));
    // This refers into the list inside `info`, as `version` does into the record, so `info` must
    // stay alive and unchanged until the end.
    const RegistryVersion& record = *chosen;
    if (auto ok = check_registry_record(record, name, base.value()); !ok) return ok;
    const std::string& version = record.version;

    const auto target = checked_install_target(project.value(), name, version);
    if (!target) return fail(target.error());

    // Installation: every step from here is undone when a later one fails.
    tool_print("Installing " + name + " " + version + "...\n\n");
    // Locals are destroyed in reverse order: the signal list, then the download spot, then the
    // transaction. The .download folder is thus gone before the transaction deals with the folders
    // around it, so keep these declarations in this order.
    InstallTransaction transaction;
    const std::string folder = extension_install_dir(project.value(), name);
    if (auto made = transaction.create_folders(folder); !made)
        return fail("Failed to create extension directory " + ticked(folder) + ": " + made.error());
    auto spot = DownloadSpot::make(folder, name, version);
    if (!spot) return fail(std::move(spot).error());
    const std::string& temporary = spot->file();
    // A termination signal removes the download and the folders made for it.
    TerminationCleanup on_signal;
    // Paths are added from the inside out: the file, its folder, then the created folders in
    // reverse of the transaction's list, since a folder can be removed only once it is empty.
    on_signal.add(temporary);
    on_signal.add(spot->holder());
    const auto& made = transaction.created_folders();
    for (auto it = made.rbegin(); it != made.rend(); ++it) on_signal.add(*it);

    tool_print("[1/3] Downloading\n");
    auto downloaded = download_extension_package(record.download_url, temporary, record.size);
    if (!downloaded) return fail(std::move(downloaded).error());

    tool_print("\n[2/3] Verifying checksum\n");
    // Comparing sizes first gives a truncated or overlong download its own message instead of a
    // digest mismatch.
    if (downloaded->size != record.size)
        return fail("Extension package size mismatch: registry says " + std::to_string(record.size) +
                    " bytes, actual size is " + std::to_string(downloaded->size) + " bytes");
    // The record may use capital digits, so its side is lowered; the computed digest is compared
    // as it is.
    if (ascii_lower(record.sha256) != downloaded->sha256)
        return fail("Extension package SHA-256 mismatch: registry says " + record.sha256 + ", actual digest is " +
                    downloaded->sha256);
    tool_print("\u2714 SHA-256 OK\n\n[3/3] Installing\n");

    // The package is parsed only after its bytes have matched the registry's size and digest.
    auto package = read_extension_package(temporary);
    if (!package) return fail("Failed to validate downloaded extension package: " + package.error());
    // A matching digest says nothing about the contents agreeing with the record, so name,
    // version, kind, abi and minimum version are compared separately.
    if (auto ok = check_manifest_matches(package->manifest, record, name); !ok) return ok;
    if (auto loadable = validate_extension_loadable(package.value(), project.value()); !loadable) return loadable;

    // Old packages are touched only now that the new one has passed its checks; a failure before
    // this line leaves them where they were.
    if (auto aside = transaction.set_aside_old_packages(folder, name, std::nullopt); !aside) return aside;
    transaction.track_new(temporary);
    if (auto placed = transaction.place(temporary, target.value()); !placed)
        return fail("Failed to write extension package " + ticked(target.value()) + ": " + placed.error());

    const std::string readme_url = base.value() + "/" + name + "/readme/" + version;
    // A failed fetch does not stop the install. The text is then put together from the record:
    // name, version, source, file and digest.
    auto readme = fetch_registry_text(readme_url, kReadmeLimit, kReadmeLabel);
    const std::string readme_text =
        readme ? readme.value()
               : "# " + info->name + "\n\nVersion: " + version + "\n\nInstallation source: " + base.value() +
                     "\n\nFile: " + record.file + "\n\nSHA-256: " + record.sha256 + "\n";
    std::string readme_path = folder;
    path_push(readme_path, "readme.md");
    auto readme_failed = [&](const std::string& reason) {
        return fail("Failed to write extension README " + ticked(readme_path) + ": " + reason);
    };
    // An earlier README is replaced (and comes back on a failure); a folder
    // of that name is not, and the write fails on it.
    std::error_code ec;
    // The status is that of the path itself, so a symbolic link is set aside as a link and the
    // file it points to is not overwritten through it.
    const auto readme_status = std::filesystem::symlink_status(readme_path, ec);
    if (std::filesystem::exists(readme_status) && !std::filesystem::is_directory(readme_status))
        if (auto aside = transaction.set_aside(readme_path); !aside) return readme_failed(aside.error());
    // Tracked before the write, so that a README cut short by a failure is already known to the
    // transaction.
    transaction.track_new(readme_path);
    if (auto written = write_whole_file(readme_path, readme_text, O_TRUNC); !written)
        return readme_failed(written.error());

    // The project is loaded with the new package in place while the transaction is still open, so
    // an extension that breaks the scan can be taken back.
    auto rescan = load_extension_manager(project.value());
    if (!rescan)
        return fail("Failed to scan project extensions after installation; the new package was removed: " +
                    rescan.error());
    // Dropped at once: shared services stop their workers as the manager goes.
    rescan.value().reset();
    // From here on the changes stay. Anything that can still fail belongs above this line.
    transaction.commit();
    tool_print("\u2714 completed\n\nDone.\n");
    return {};
}

}  // namespace qv
