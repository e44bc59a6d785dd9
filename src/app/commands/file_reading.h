// Reading an open file whole, for the commands that hash or parse it.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "lang/result.h"

namespace qv {

// The file's bytes from its current offset, at most `limit` + 1 of them (so
// that a file grown past the limit shows as longer); the error is the
// system's text.
Result<std::string> read_whole_file(int fd, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - 1);

}  // namespace qv
