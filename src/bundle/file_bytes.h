// Whole files in and out for the packaging commands, with the system's
// error number on failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "lang/result.h"

namespace qv {

// The file's bytes; EFBIG when it holds more than `cap`.
Result<std::string, int> read_file_bytes(const std::filesystem::path& path, std::uint64_t cap);

// Creates `path` (which must not exist) with `mode` and writes `bytes`.
Result<void, int> write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace qv
