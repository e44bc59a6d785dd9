// Preloaded into a program by the tests: rename(2) of a packaging command's
// temporary output into place fails with the error number in
// QV_TEST_RENAME_ERRNO, every other rename runs as the system's.
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool is_temporary_output(const char* path) {
    const char* base = std::strrchr(path, '/');
    base = base ? base + 1 : path;
    if (base[0] != '.' || !std::strstr(base, ".qv-build-")) return false;
    const std::size_t n = std::strlen(base);
    const auto ends_with = [&](const char* tail) {
        const std::size_t t = std::strlen(tail);
        return n >= t && std::strcmp(base + n - t, tail) == 0;
    };
    return ends_with(".tmp") || ends_with(".tmp.qvr");
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
    using Rename = int (*)(const char*, const char*);
    static const Rename real = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
    const char* injected = std::getenv("QV_TEST_RENAME_ERRNO");
    if (injected && is_temporary_output(from)) {
        errno = std::atoi(injected);
        return -1;
    }
    return real(from, to);
}
