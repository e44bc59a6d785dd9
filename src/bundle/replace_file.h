// Replacing a small file as a whole: the new content goes to a new file
// beside the target, is flushed and renamed over it, so a reader or a crash
// sees the whole old file or the whole new one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "lang/result.h"

namespace qv {

// The folder must exist; the new file gets `mode`. Failures are the
// system's texts, and leave the target as it was.
Result<void> replace_file_contents(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

}  // namespace qv
