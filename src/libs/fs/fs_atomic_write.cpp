// atomic_write: the new content goes to a fresh file beside the target,
// reaches the disk, and is renamed over the target in one step, so a reader
// sees the old content or the new, never a mix. An expected digest guards
// against replacing content that someone else changed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>

#include "libs/fs/fs_internal.h"
#include "libs/crypto/digests.h"
#include "libs/fs/fs_sha256.h"
#include "libs/fs/fs_support.h"
#include "libs/path/path_text.h"

namespace qv::fs_methods {
namespace {

using namespace fs_support;

constexpr int kNameAttempts = 32;

std::uint64_t nanoseconds_since_epoch() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// The temporary file: removed again unless it has become the target.
class TempFile {
public:
    ~TempFile() {
        fd.reset();
        if (!path.empty() && !committed) ::unlink(path.c_str());
    }
    UniqueFd fd;
    std::string path;
    bool committed = false;
};

// The start of `text` that fits in `room` bytes, cut between characters.
std::string_view utf8_prefix(std::string_view text, std::size_t room) {
    if (text.size() <= room) return text;
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

// Creates a temporary file in `folder` under the first free name. The
// target's name is cut short where the whole temporary name would pass the
// longest file name, so every name `write` accepts works here too.
Result<void> create_temp(TempFile& temp, std::string_view folder, std::string_view target) {
    const auto name = path_file_name(target);
    const std::string base = name ? shown(*name) : std::string("file");
    if (folder.find('\0') != std::string_view::npos)
        return fail("Failed to create atomic write temp file: file name contained an unexpected NUL byte");
    const std::string tail = ".qv-atomic-" + std::to_string(::getpid()) + "-" +
                             std::to_string(nanoseconds_since_epoch()) + "-";
    constexpr std::size_t kAttemptDigits = 2;  // attempts 0 to 31
    const std::size_t room = NAME_MAX - std::min<std::size_t>(NAME_MAX, 1 + tail.size() + kAttemptDigits);
    const std::string stem = "." + std::string(utf8_prefix(base, room)) + tail;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string candidate = joined(folder, stem + std::to_string(attempt));
        struct stat st;
        if (lstat_path(candidate, st)) continue;
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;  // taken meanwhile
            return fail("Failed to create atomic write temp file: " + last_os_error());
        }
        temp.fd = UniqueFd(fd);
        temp.path = candidate;
        return {};
    }
    return fail("Unable to allocate atomic write temporary file name");
}

// Makes the rename itself durable; the replacement has happened either way.
void sync_folder(std::string_view folder) {
    if (auto fd = open_path(folder, O_RDONLY | O_DIRECTORY)) ::fsync(fd->get());
}

}  // namespace

Result<Value> atomic_write(std::string_view path, const Args& args) {
    std::optional<std::string> expected;
    if (args.size() > 1 && !args[1].is_null_or_empty()) {
        const std::string text = value_to_string(args[1]);
        if (!is_sha256_hex(text)) return fail("fs.atomic_write() expected_sha256 must be a 64-character hexadecimal string");
        expected = hex_lowercase(text);
    }
    if (is_dir(path)) return fail("Atomic write target `" + shown(path) + "` cannot be a directory");
    const auto parent = path_parent(path);
    const std::string folder = parent && !parent->empty() ? std::string(*parent) : std::string(".");
    if (!is_dir(folder)) return fail("Atomic write target directory `" + shown(folder) + "` does not exist");

    std::optional<std::string> previous;
    struct stat target;
    const bool target_exists = stat_path(path, target);
    if (target_exists) {
        // A FIFO or a device is refused before anything is read from it.
        auto digest = sha256_file_hex(path);
        if (!digest) return fail("Failed to read atomic-write target `" + shown(path) + "`: " + digest.error());
        previous = std::move(digest).value();
    }
    if (expected && expected != previous)
        return fail("Atomic write conflict: the current SHA-256 of `" + shown(path) + "` does not match expected_sha256");

    const DataText data(args);
    TempFile temp;
    if (auto ok = create_temp(temp, folder, path); !ok) return fail(std::move(ok).error());
    // The replacement keeps the permissions of what it replaces.
    if (target_exists && ::fchmod(temp.fd.get(), target.st_mode & 07777) != 0)
        return fail("Failed to write atomic temp file: " + last_os_error());
    if (auto ok = write_all(temp.fd.get(), data.view()); !ok)
        return fail("Failed to write atomic temp file: " + ok.error());
    if (::fsync(temp.fd.get()) != 0) return fail("Failed to refresh atomic temp file: " + last_os_error());
    if (expected) {
        auto now = sha256_file_hex(path);
        if (!now) return fail("Failed to recheck `" + shown(path) + "` before replacement: " + now.error());
        if (*now != *expected)
            return fail("Atomic write conflict: `" + shown(path) + "` has been modified externally during write");
    }
    auto target_path = c_path(path);
    if (!target_path) return fail("Atomic replacement `" + shown(path) + "` failed: " + target_path.error());
    if (::rename(temp.path.c_str(), target_path->c_str()) != 0)
        return fail("Atomic replacement `" + shown(path) + "` failed: " + last_os_error());
    temp.committed = true;
    sync_folder(folder);

    ObjectMap result;
    result.set("bytes", Value::integer(static_cast<std::int64_t>(data.view().size())));
    result.set("sha256", Value::string(sha256_hex(data.view())));
    result.set("previous_sha256", previous ? Value::string(*previous) : Value::empty());
    return value_object_from_map(std::move(result));
}

}  // namespace qv::fs_methods
