// Files the production commands replace are never written in place: the new
// content goes to a temporary file created new in the target's own folder,
// is flushed to the disk and renamed over the target, and the folder is
// flushed too; a reader or a crash sees the whole old file or the whole new
// one. Failures remove the temporary file and leave the target untouched.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "lang/result.h"

namespace qv {

// ".qv-production-{pid}-{uuid}.tmp".
Result<std::string> atomic_temporary_name();

// Creates missing folders (mode 0700) and writes `bytes` as the target's new
// content, readable by the owner only (0600).
Result<void> atomic_write_file(const std::string& target, std::string_view bytes);

// Writes all of `bytes` to the temporary file `fd` and flushes it to disk.
Result<void> write_temporary(int fd, std::string_view bytes);

// Renames `temporary` over `target`, both in the folder `dir_fd`, then
// flushes the folder.
Result<void> atomic_replace_at(int dir_fd, const std::string& temporary, const std::string& target);

// Creates `path` and its missing ancestors as folders readable by the owner
// only; the system's error number on failure.
int create_private_folders(const std::string& path);

}  // namespace qv
