// SHA-256 digests as 64 lowercase hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

#include "lang/result.h"

namespace qv::fs_support {

std::string sha256_hex(std::string_view data);
// The digest of a whole regular file, read in chunks; the error is the
// system's text, or that of open_regular_file.
Result<std::string> sha256_file_hex(std::string_view path);

}  // namespace qv::fs_support
