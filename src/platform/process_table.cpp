/*
 * Reads process identity from the text files under /proc. One helper parses a single stat file,
 * and both the lookup of one process and the full listing go through it. The listing skips a
 * process whose file cannot be read or parsed, so only a failure of the directory itself or of
 * memory reaches its caller as an error.
 */
#include "platform/process_table.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace qv {
namespace {

// Reads /proc/<pid>/stat: "pid (comm) state ppid ... starttime ...". The
// command name may hold spaces and parentheses, so the fields are counted
// from its last ")".
std::optional<ProcessEntry> read_stat(int pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[1024];
    std::size_t size = 0;
    // Gathers short reads, holding back one byte for the terminator that the pointer scan below
    // stops at.
    while (size < sizeof buffer - 1) {
        const ssize_t n = ::read(fd, buffer + size, sizeof buffer - 1 - size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    buffer[size] = '\0';
    const std::string_view text(buffer, size);
    const std::size_t close_paren = text.rfind(')');
    if (close_paren == std::string_view::npos) return std::nullopt;
    // Fields after the name: state is the first, the parent the second and
    // the start time the twentieth.
    ProcessEntry entry;
    entry.pid = pid;
    const char* p = buffer + close_paren + 1;
    // With "7 (a) b) S 1 ..." the scan starts at " S 1 ...": field 0 is S, field 1 gives parent 1
    // and field 19 the start time. Text that ends sooner gives no entry.
    for (int field = 0; field < 20; ++field) {
        while (*p == ' ') ++p;
        if (*p == '\0') return std::nullopt;
        if (field == 1) entry.parent = static_cast<int>(std::strtol(p, nullptr, 10));
        if (field == 19) entry.start_time = std::strtoull(p, nullptr, 10);
        while (*p != ' ' && *p != '\0') ++p;
    }
    return entry;
}

}  // namespace

std::optional<ProcessEntry> process_entry(int pid) {
    if (pid <= 0) return std::nullopt;
    return read_stat(pid);
}

int process_table_snapshot(std::vector<ProcessEntry>& out) {
    out.clear();
    DIR* dir = ::opendir("/proc");
    if (!dir) return errno;
    int error = 0;
    try {
        for (;;) {
            // readdir answers null both at the end and on failure, and only errno tells them
            // apart; read_stat may have left an old value there.
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (!entry) {
                error = errno;
                break;
            }
            const char* name = entry->d_name;
            if (*name < '1' || *name > '9') continue;
            char* end = nullptr;
            const long pid = std::strtol(name, &end, 10);
            if (*end != '\0' || pid <= 0) continue;
            if (auto stat = read_stat(static_cast<int>(pid))) out.push_back(*stat);
        }
    } catch (...) {
        // Growing a string or the vector can throw; catching it here lets the directory still be
        // closed. Entries gathered so far stay in `out`.
        error = ENOMEM;
    }
    ::closedir(dir);
    return error;
}

}  // namespace qv
