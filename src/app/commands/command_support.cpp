/*
 * Small checks and lookups shared by the command handlers: permissions, required text, absolute
 * paths and the process environment.
 */
#include "app/commands/command_support.h"

#include <cerrno>
#include <climits>

#include <unistd.h>

#include "lang/white_space.h"
#include "platform/os_error.h"
#include "vm/capabilities.h"

namespace qv {

Result<void> require_desktop_permission() { return permission_check(Capability::Desktop); }

// Desktop is checked first, so its failure is the one reported when both are refused.
Result<void> require_screen_permission() {
    if (auto ok = permission_check(Capability::Desktop); !ok) return ok;
    return permission_check(Capability::Screen);
}

// Trimming serves only the test; the text comes back with its outer spaces.
Result<std::string> require_non_empty_text(std::string_view text, std::string_view label) {
    if (trim_white_space(text).empty()) return fail(std::string(label) + " cannot be empty");
    return std::string(text);
}

// Joins text only: from /home, "a/../b" becomes "/home/a/../b", and the path need not exist.
Result<std::string> absolute_path_text(std::string_view path) {
    if (!path.empty() && path.front() == '/') return std::string(path);
    char buffer[PATH_MAX];
    if (!::getcwd(buffer, sizeof buffer)) return fail("Read current directory failed: " + os_error_text(errno));
    std::string joined(buffer);
    if (path.empty()) return joined;
    // In the root folder the buffer already ends in a slash, so "tmp" gives "/tmp", not "//tmp".
    if (joined.back() != '/') joined += '/';
    joined += path;
    return joined;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
    return entries;
}

}  // namespace qv
