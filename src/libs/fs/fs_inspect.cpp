// Looking at a path without changing anything.
#include <climits>
#include <cstdlib>
#include <memory>

#include "libs/fs/fs_internal.h"
#include "libs/fs/fs_support.h"

namespace qv::fs_methods {

using namespace fs_support;

Result<Value> size(std::string_view path) {
    struct stat st;
    auto c = c_path(path);
    // The path conversion is tested first, so the system error is consulted only when stat itself
    // failed. stat follows links, so a link reports the size of its target.
    if (!c || ::stat(c->c_str(), &st) != 0)
        return fail("Failed to read the size of `" + shown(path) + "`: " + (c ? last_os_error() : c.error()));
    return Value::integer(static_cast<std::int64_t>(st.st_size));
}

Result<Value> real_path(std::string_view path) {
    auto c = c_path(path);
    char* resolved = c ? ::realpath(c->c_str(), nullptr) : nullptr;
    if (!resolved) return fail("Resolving real path `" + shown(path) + "` failed: " + (c ? last_os_error() : c.error()));
    // realpath allocated the buffer with malloc, so it must go back through free, even if building
    // the value throws.
    const std::unique_ptr<char, void (*)(void*)> held(resolved, &std::free);
    return Value::string(shown(resolved));
}

// Without the qualifier the name would find this function itself and recurse without end.
bool is_dir(std::string_view path) { return fs_support::is_dir(path); }

bool is_file(std::string_view path) {
    struct stat st;
    return stat_path(path, st) && S_ISREG(st.st_mode);
}

bool is_symlink(std::string_view path) {
    struct stat st;
    return lstat_path(path, st) && S_ISLNK(st.st_mode);
}

// Any failed lookup counts as absent, whatever the reason.
bool exists(std::string_view path) {
    struct stat st;
    return stat_path(path, st);
}

}  // namespace qv::fs_methods
