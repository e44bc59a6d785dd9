// Guest paths resolved beneath a host folder. Every lookup goes through
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS, so the kernel itself
// refuses any "..", absolute path or symbolic link (also one made while the
// lookup runs) that would lead outside the folder; operations on a name
// (create, remove, rename, link, status of a link itself) resolve the folder
// that holds the name that way and then act on the one final name.
#pragma once

#include <string>
#include <string_view>

#include "extensions/wasi/wasi_abi.h"
#include "libs/fs/fs_support.h"

namespace qv::wasi {

// A guest path must be valid UTF-8 without NUL bytes (else `ilseq` or
// `inval`); an empty one names nothing (`noent`).
Errno check_guest_path(std::string_view path) noexcept;

// Opens `path` beneath the folder `dir_fd` with the open(2) `flags` and
// `mode`; a final symbolic link is followed only when `follow` is set.
// An escape reads as `notcapable`.
Errno open_beneath(int dir_fd, std::string_view path, int flags, unsigned mode, bool follow,
                   fs_support::UniqueFd& out) noexcept;

// The folder that holds the last name of `path`, opened (O_PATH) beneath
// `dir_fd`, and that name, trailing slashes kept ("a/b/" gives "a" and "b/").
// A last name of "." or ".." stands for the whole path: the folder is the
// path itself and the name ".", so that no operation reaches above it.
struct ParentAndName {
    fs_support::UniqueFd parent;
    std::string name;
    bool trailing_slash = false;
};
Errno open_parent_beneath(int dir_fd, std::string_view path, ParentAndName& out) noexcept;

}  // namespace qv::wasi
