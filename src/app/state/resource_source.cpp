/*
 * Gives folders and in-memory tables the same three operations, so a user of ResourceSource need
 * not know which one it has. The operations are closures that own what they need: a copy of the
 * root path, or a share in one read-only table. They therefore stay usable after the factory
 * function has returned.
 */
#include "app/state/resource_source.h"

#include <algorithm>
#include <memory>
#include <system_error>

#include "lang/file_read.h"

namespace qv {
namespace fs = std::filesystem;

namespace {

// A relative path of plain names; nothing that leaves the folder.
bool plain_relative(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    // Any ".." is refused, even in "a/../b", which would stay inside the folder. An empty part
    // comes from a trailing slash, so "docs/" is refused as well.
    for (const fs::path& part : fs::path(path))
        if (part == ".." || part.empty()) return false;
    return true;
}

}  // namespace

ResourceSource directory_resources(fs::path root) {
    ResourceSource source;
    source.origin = SourceOrigin::Directory;
    source.root = root;
    // An unsafe path counts as absent here, while read reports it as an error.
    source.exists = [root](std::string_view path) {
        std::error_code ignored;
        return plain_relative(path) && fs::is_regular_file(root / path, ignored);
    };
    source.read = [root](std::string_view path) -> Result<std::vector<std::uint8_t>, DesktopError> {
        if (!plain_relative(path)) return fail(DesktopError::bundle("Unsafe resource path: " + std::string(path)));
        std::string bytes;
        int error = 0;
        if (!read_file_bytes((root / path).string(), bytes, error)) return fail(DesktopError::io(error));
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    };
    source.list_files = [root]() {
        std::vector<std::string> files;
        std::error_code failed;
        // The error-code forms keep the iterator's own failures from throwing; a root that cannot
        // be opened gives an empty list.
        for (fs::recursive_directory_iterator it(root, failed), end; !failed && it != end; it.increment(failed))
            if (it->is_regular_file()) files.push_back(fs::relative(it->path(), root).generic_string());
        // Directory order is unspecified, so the paths are sorted by bytes: "B.txt" comes before
        // "a.txt".
        std::sort(files.begin(), files.end());
        return files;
    };
    return source;
}

ResourceSource memory_resources(SourceOrigin origin, std::map<std::string, std::string> files) {
    // The three closures share this one table, so copying the ResourceSource does not copy the
    // files' bytes.
    auto table = std::make_shared<const std::map<std::string, std::string>>(std::move(files));
    ResourceSource source;
    source.origin = origin;
    source.exists = [table](std::string_view path) { return table->contains(std::string(path)); };
    source.read = [table](std::string_view path) -> Result<std::vector<std::uint8_t>, DesktopError> {
        auto found = table->find(std::string(path));
        if (found == table->end()) return fail(DesktopError::bundle("Bundle file does not exist: " + std::string(path)));
        return std::vector<std::uint8_t>(found->second.begin(), found->second.end());
    };
    source.list_files = [table]() {
        std::vector<std::string> names;
        // The map already iterates in ascending key order, so no sort is needed.
        for (const auto& [name, bytes] : *table) names.push_back(name);
        return names;
    };
    return source;
}

}  // namespace qv
