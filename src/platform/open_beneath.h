// Opening a path that must stay inside a folder: openat2 with
// RESOLVE_BENEATH, so that neither "..", an absolute path nor a link (also
// one swapped in after a check) leads out of it.
#pragma once

namespace qv {

// The descriptor, or -errno: EXDEV when the path would leave `dir_fd`.
int open_beneath(int dir_fd, const char* path, int flags, unsigned mode = 0) noexcept;

// The descriptor of `path` opened with no link anywhere on the way, or
// -errno (ELOOP when a link is met): for paths already made canonical.
int open_without_links(const char* path, int flags) noexcept;

}  // namespace qv
