/*
 * Lists, reads and tests resources by dispatching on the kind of source held in the variant. Reads
 * and existence tests first validate the requested path, then go to a folder on disk, an
 * executable's table, a package or a list of in-memory pages. For folders, listing walks the tree
 * by real paths, while reading resolves the one path below the root and loads that file. The
 * pointer-held sources are dereferenced without a test, so a caller must never pass a null one.
 */
#include "bundle/app_source.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bundle/resource_path.h"
#include "lang/utf8_valid.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// Merges the lambdas given to std::visit into one callable; the using-declaration puts their call
// operators in one overload set, so the variant's held type picks the lambda.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets Overloaded{...} deduce its base types from the lambdas, whose types cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Only a regular file is read: opening a pipe or a device inside the project
// must not leave the caller waiting on it.
Result<std::string, DesktopError> read_whole_file(const fs::path& path) {
    // O_NONBLOCK lets the open of a pipe with no writer return at once, so that the type check
    // below can refuse it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(DesktopError::io(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // Saved before the descriptor is closed, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return fail(DesktopError::io(error));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        // A folder reports EISDIR; other non-regular files, such as pipes and devices, report
        // EINVAL.
        return fail(DesktopError::io(S_ISDIR(info.st_mode) ? EISDIR : EINVAL));
    }
    std::string bytes;
    // The size is only a hint to avoid regrowth. The loop reads until end of file, so a file that
    // changes length meanwhile still gives whatever bytes were read.
    if (info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return fail(DesktopError::io(error));
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

// The "/"-joined path of `file` below `root`; empty when a component is not UTF-8.
std::string relative_resource_path(const fs::path& file, const fs::path& root) {
    std::string joined;
    auto part = file.begin();
    // Skips as many components as the root has. With root /p/app and file /p/app/assets/a.png, the
    // parts "/", "p" and "app" are passed over and "assets/a.png" is left. It counts without
    // comparing, so the file must already be known to lie below the root.
    for (auto r = root.begin(); r != root.end() && part != file.end(); ++r) ++part;
    for (; part != file.end(); ++part) {
        const std::string& name = part->native();
        if (name.empty() || name == ".") continue;
        if (!utf8_is_valid(name)) return {};
        if (!joined.empty()) joined += '/';
        joined += name;
    }
    return joined;
}

// Every regular file under the root, by its real path. Each real folder is
// walked once, so a link back up the tree cannot make the walk endless.
std::vector<std::string> list_directory(const fs::path& root) {
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return {};
    // The set both sorts the result and drops duplicates, as when a link and its target resolve to
    // the same file.
    std::set<std::string> files;
    std::set<fs::path> walked{canonical_root};
    std::vector<fs::path> stack{canonical_root};
    while (!stack.empty()) {
        const fs::path folder = std::move(stack.back());
        stack.pop_back();
        fs::directory_iterator it(folder, ec);
        // A folder that cannot be opened is passed over, and the rest of the walk goes on.
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path real = fs::canonical(it->path(), ec);
            // Links are resolved before this test, so a link leading outside the root is left out,
            // as is a dangling one. A link inside the root is listed under its target's path, not
            // its own.
            if (ec || !path_is_within(real, canonical_root)) continue;
            const fs::file_status status = fs::status(real, ec);
            if (ec) continue;
            if (fs::is_directory(status)) {
                // Only the first arrival at a real folder is pushed; a link back to a folder
                // already seen fails the insert.
                if (walked.insert(real).second) stack.push_back(real);
            } else if (fs::is_regular_file(status)) {
                std::string path = relative_resource_path(real, canonical_root);
                if (!path.empty()) files.insert(std::move(path));
            }
        }
        ec.clear();
    }
    return {files.begin(), files.end()};
}

}  // namespace

std::vector<std::string> app_source_list_files(const AppSource& source) {
    return std::visit(
        Overloaded{
            [](const DirectorySource& directory) { return list_directory(directory.root); },
            [](const BundleSource& bundle) { return exe_bundle_list_files(*bundle); },
            [](const QvrSource& package) { return qvr_list_resources(*package); },
            [](const BuiltInSource& pages) {
                std::vector<std::string> names;
                for (const auto& page : *pages) names.push_back(page.name);
                // Pages are held in whatever order they were supplied, so they are sorted here to
                // match the order the directory walk gives.
                std::sort(names.begin(), names.end());
                return names;
            },
        },
        source);
}

// Validation runs before the dispatch, so a malformed path gets the same error whichever source is
// in use.
Result<std::string, DesktopError> app_source_read(const AppSource& source, std::string_view path) {
    if (auto checked = validate_resource_path(path); !checked) return fail(std::move(checked.error()));
    return std::visit(
        Overloaded{
            [&](const DirectorySource& directory) -> Result<std::string, DesktopError> {
                auto resolved = resolve_within_root(directory.root, path);
                if (!resolved) return fail(std::move(resolved.error()));
                return read_whole_file(resolved.value());
            },
            [&](const BundleSource& bundle) -> Result<std::string, DesktopError> {
                // The table hands back a pointer to its own bytes, null when the name is absent;
                // the result receives a copy.
                if (const std::string* bytes = exe_bundle_get(*bundle, path)) return *bytes;
                return fail(DesktopError::bundle("Bundle file does not exist: " + std::string(path)));
            },
            [&](const QvrSource& package) { return qvr_read_resource(*package, path, kAppSourceReadCap); },
            [&](const BuiltInSource& pages) -> Result<std::string, DesktopError> {
                for (const auto& page : *pages)
                    if (page.name == path) return page.bytes;
                return fail(DesktopError::bundle("Embedded resource does not exist: " + std::string(path)));
            },
        },
        source);
}

bool app_source_exists(const AppSource& source, std::string_view path) {
    // An invalid path answers false here, where app_source_read would return the validation error.
    if (!validate_resource_path(path)) return false;
    return std::visit(
        Overloaded{
            [&](const DirectorySource& directory) {
                auto resolved = resolve_within_root(directory.root, path);
                std::error_code ec;
                // The error_code overload turns a failed status query into false instead of an
                // exception.
                return resolved.ok() && fs::is_regular_file(resolved.value(), ec);
            },
            [&](const BundleSource& bundle) { return exe_bundle_contains(*bundle, path); },
            [&](const QvrSource& package) { return qvr_contains_resource(*package, path); },
            [&](const BuiltInSource& pages) {
                return std::any_of(pages->begin(), pages->end(), [&](const BuiltInPage& page) { return page.name == path; });
            },
        },
        source);
}

}  // namespace qv
