#include "bundle/exe_bundle.h"

#include <array>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

// Closes the descriptor on every path out.
struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

bool exe_bundle_present(const std::filesystem::path& exe) {
    FileDescriptor file{::open(exe.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return false;
    struct stat info {};
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const auto size = static_cast<off_t>(kExeBundleMarker.size());
    if (info.st_size < size) return false;
    std::array<char, kExeBundleMarker.size()> tail{};
    if (::pread(file.fd, tail.data(), tail.size(), info.st_size - size) != size) return false;
    return std::string_view(tail.data(), tail.size()) == kExeBundleMarker;
}

}  // namespace qv
