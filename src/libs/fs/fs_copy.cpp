// Copying files and whole folders. File contents move inside the kernel
// where it can (copy_file_range, then sendfile), so no copy of the data
// passes through this process's memory.
#include <fcntl.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "libs/fs/fs_module.h"
#include "libs/fs/fs_support.h"
#include "libs/path/path_text.h"

namespace qv {
namespace {

using namespace fs_support;

using FileId = std::pair<dev_t, ino_t>;

// The folders of one copy: the source folders being copied (a link back
// to one of them would never end) and every destination folder (which, met
// again as a source, means the copy is going into itself).
struct CopyWalk {
    std::vector<FileId> sources;
    std::set<FileId> destinations;
};

constexpr std::size_t kStep = std::size_t{1} << 30;

// Moves the rest of `in` to `out`: copy_file_range, else sendfile, else
// read and write through a small buffer. Each way goes on from the file
// offsets the one before left, so one that is not offered for this pair of
// files hands over cleanly.
Result<void> copy_contents(int in, int out) {
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kStep, 0);
        if (n > 0) continue;
        if (n == 0) return {};
        if (errno == EINTR) continue;
        if (errno == ENOSYS || errno == EXDEV || errno == EOPNOTSUPP || errno == EINVAL || errno == EPERM ||
            errno == ETXTBSY)
            break;
        return fail(last_os_error());
    }
    for (;;) {
        const ssize_t n = ::sendfile(out, in, nullptr, kStep);
        if (n > 0) continue;
        if (n == 0) return {};
        if (errno == EINTR) continue;
        if (errno == EINVAL || errno == ENOSYS) break;
        return fail(last_os_error());
    }
    std::string buffer(std::size_t{1} << 16, '\0');
    for (;;) {
        auto n = read_up_to(in, buffer.data(), buffer.size());
        if (!n) return fail(std::move(n).error());
        if (*n == 0) return {};
        if (auto ok = write_all(out, std::string_view(buffer.data(), *n)); !ok) return ok;
    }
}

Result<void> copy_file(std::string_view source, std::string_view destination) {
    struct stat from;
    auto in = open_regular_file(source, "source path", from);
    if (!in) return fail(std::move(in).error());
    // Opening the source itself for writing would empty it first: it holds
    // its own content already.
    struct stat to;
    if (stat_path(destination, to) && to.st_dev == from.st_dev && to.st_ino == from.st_ino) return {};
    auto out = open_path(destination, O_WRONLY | O_CREAT | O_TRUNC, from.st_mode & 07777);
    if (!out) return fail(std::move(out).error());
    if (::fchmod(out->get(), from.st_mode & 07777) != 0) return fail(last_os_error());
    return copy_contents(in->get(), out->get());
}

std::string copy_failure(std::string_view source, std::string_view destination, std::string_view detail) {
    return "Copying `" + shown(source) + "` to `" + shown(destination) + "` failed: " + std::string(detail);
}

Result<void> copy_tree(std::string_view source, std::string_view destination, CopyWalk& walk) {
    struct stat st;
    if (!stat_path(source, st) || !S_ISDIR(st.st_mode)) {
        const auto parent = path_parent(destination);
        if (parent && !parent->empty())
            if (auto ok = create_dir_all(*parent); !ok)
                return fail("Creating target directory `" + shown(*parent) + "` failed: " + ok.error());
        if (auto ok = copy_file(source, destination); !ok) return fail(copy_failure(source, destination, ok.error()));
        return {};
    }
    const FileId id{st.st_dev, st.st_ino};
    if (walk.destinations.contains(id)) return fail(copy_failure(source, destination, os_error_text(EINVAL)));
    if (std::find(walk.sources.begin(), walk.sources.end(), id) != walk.sources.end())
        return fail(copy_failure(source, destination, os_error_text(ELOOP)));

    if (auto ok = create_dir_all(destination); !ok)
        return fail("Creating target directory `" + shown(destination) + "` failed: " + ok.error());
    struct stat made;
    if (stat_path(destination, made)) walk.destinations.insert({made.st_dev, made.st_ino});
    auto c = c_path(source);
    DirStream dir(c ? ::opendir(c->c_str()) : nullptr);
    if (!dir) return fail("Reading source directory `" + shown(source) + "` failed: " + (c ? last_os_error() : c.error()));
    walk.sources.push_back(id);
    int error = 0;
    while (const dirent* entry = dir.next(error)) {
        if (auto ok = copy_tree(joined(source, entry->d_name), joined(destination, entry->d_name), walk); !ok)
            return ok;
    }
    walk.sources.pop_back();
    if (error != 0) return fail("Failed to read directory entry: " + os_error_text(error));
    return {};
}

}  // namespace

Result<void> fs_copy_recursive(std::string_view source, std::string_view destination) {
    CopyWalk walk;
    return copy_tree(source, destination, walk);
}

}  // namespace qv
