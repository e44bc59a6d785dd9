/*
 * Walks the file system along the parts of a compiled glob and collects the regular files it ends
 * on. glob_expand_files compiles the pattern, puts the root with part 0 on a stack and pops pairs
 * until none is left. Walk::step deals with one folder and one part, and either adds files or
 * pushes more pairs onto the same stack. A part that names nothing on disk simply yields no files,
 * while the first folder that cannot be listed ends the whole expansion with an error.
 */
#include "bundle/glob_expand.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <tuple>

#include "bundle/glob.h"
#include "lang/text_utf8.h"
#include "lang/value_text.h"
#include "platform/os_error.h"

namespace qv {

namespace {

namespace fs = std::filesystem;

struct DirHandle {
    DIR* dir;
    ~DirHandle() {
        if (dir) closedir(dir);
    }
};

DesktopError unreadable(const fs::path& dir, int errnum) {
    std::string text = "attempting to read `";
    append_utf8_lossy(text, dir.native());
    text += "` resulted in an error: ";
    text += os_error_text(errnum);
    return DesktopError::bundle(std::move(text));
}

// The entry names of a folder, in byte order, without "." and "..".
Result<std::vector<std::string>, DesktopError> list_names(const fs::path& dir) {
    DirHandle handle{opendir(dir.c_str())};
    if (!handle.dir) return fail(unreadable(dir, errno));
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const dirent* entry = readdir(handle.dir);
        if (!entry) {
            if (errno != 0) return fail(unreadable(dir, errno));
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    // Sorting makes the walk repeatable. It matters when two routes lead to one folder, since the
    // route walked first decides the path reported.
    std::sort(names.begin(), names.end());
    return names;
}

// What a path is, links followed; neither when it cannot be read.
enum class Shape { Other, File, Folder };
Shape shape_of(const fs::path& path, struct stat& info) {
    if (stat(path.c_str(), &info) != 0) return Shape::Other;
    if (S_ISREG(info.st_mode)) return Shape::File;
    if (S_ISDIR(info.st_mode)) return Shape::Folder;
    return Shape::Other;
}

struct Walk {
    const std::vector<GlobPart>& parts;
    std::vector<std::pair<fs::path, std::size_t>> pending;  // a folder and the part that reads its entries
    std::set<std::tuple<dev_t, ino_t, std::size_t>> walked;
    std::vector<fs::path> files;

    Result<void, DesktopError> step(const fs::path& dir, std::size_t index) {
        struct stat info {};
        // Literal parts push children unchecked, so a missing folder or a plain file is dropped
        // here without an error.
        if (shape_of(dir, info) != Shape::Folder) return {};
        if (!walked.emplace(info.st_dev, info.st_ino, index).second) return {};
        const GlobPart& part = parts[index];
        const bool last = index + 1 == parts.size();
        // A literal part is joined without listing the folder, so it works even where the folder
        // may be entered but not read.
        if (part.literal()) {
            fs::path child = dir / part.text;
            if (!last) pending.emplace_back(std::move(child), index + 1);
            else if (shape_of(child, info) == Shape::File) files.push_back(std::move(child));
            return {};
        }
        if (part.any_dirs && !last) pending.emplace_back(dir, index + 1);  // "**" as no folder at all
        auto names = list_names(dir);
        if (!names) return fail(std::move(names.error()));
        for (const std::string& name : names.value()) {
            if (!part.any_dirs && !glob_part_matches(part, name)) continue;
            fs::path child = dir / name;
            const Shape shape = shape_of(child, info);
            if (shape == Shape::File && last) files.push_back(std::move(child));
            else if (shape == Shape::Folder && (part.any_dirs || !last))
                pending.emplace_back(std::move(child), part.any_dirs ? index : index + 1);
        }
        return {};
    }
};

}  // namespace

Result<std::vector<fs::path>, DesktopError> glob_expand_files(const fs::path& root, std::string_view pattern) {
    std::string text(pattern);
    std::replace(text.begin(), text.end(), '\\', '/');
    auto glob = compile_glob(text, GlobDialect::PackageWriter);
    if (!glob) {
        GlobError error = std::move(glob.error());
        std::string joined = root.native();
        if (joined.empty() || joined.back() != '/') joined += '/';
        // With root "/p" the prefix "/p/" adds 3, so an error at 2 in the pattern is reported at
        // 5.
        error.position += utf8_char_count(joined);
        return fail(DesktopError::bundle(error.message()));
    }
    const GlobParts parts = glob_parts(glob.value());
    // A pattern closing with "/" names folders only, and folders are not results.
    if (parts.parts.empty() || parts.ends_with_separator) return std::vector<fs::path>{};
    // Walk keeps a reference to the parts, so `parts` must outlive it.
    Walk walk{parts.parts, {{root, 0}}, {}, {}};
    while (!walk.pending.empty()) {
        // The pair is moved out before the pop because step pushes onto this same vector.
        auto [dir, index] = std::move(walk.pending.back());
        walk.pending.pop_back();
        auto stepped = walk.step(dir, index);
        if (!stepped) return fail(std::move(stepped.error()));
    }
    std::sort(walk.files.begin(), walk.files.end());
    walk.files.erase(std::unique(walk.files.begin(), walk.files.end()), walk.files.end());
    return std::move(walk.files);
}

}  // namespace qv
