// Whole-file reads that report read errors instead of taking them for the
// end of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The largest script or included source read: anything larger (a wrong
// file) is refused before it is read whole. A source that is not a regular
// file (a pipe, a terminal, a device such as /dev/zero) tells its size only
// by ending, so it is read up to a smaller bound.
inline constexpr std::size_t kMaxSourceBytes = std::size_t{1} << 30;
inline constexpr std::size_t kMaxStreamSourceBytes = std::size_t{64} << 20;

// Reads the file at `path` into `out`. False with `error` set to the errno
// value when it cannot be opened or read (a folder gives EISDIR), or EFBIG
// once it proves longer than `limit` bytes (a regular file by its size,
// before any read), or than `stream_limit` bytes when it is not a regular
// file.
bool read_file_bytes(const std::string& path, std::string& out, int& error, std::size_t limit = SIZE_MAX,
                     std::size_t stream_limit = SIZE_MAX);

// A source read with the bounds above.
inline bool read_source_bytes(const std::string& path, std::string& out, int& error) {
    return read_file_bytes(path, out, error, kMaxSourceBytes, kMaxStreamSourceBytes);
}

// Why a source longer than those bounds is refused.
inline std::string source_too_large_text() {
    return "the file is larger than the limit of 1 GiB (64 MiB for a pipe or a device)";
}

// Whether a source name stands for no file ("<eval>", "<template>",
// "<unknown>"): such names are never read from disk.
inline bool is_pseudo_source_name(std::string_view name) {
    return name.size() >= 2 && name.front() == '<' && name.back() == '>';
}

// Keeps the text of a source that cannot be read a second time (a pipe, a
// terminal, a process substitution) under its name, for the excerpts of
// later reports. Kept for the life of the process.
void keep_source_text(const std::string& name, std::shared_ptr<const std::string> text);

// The text of the source file a span names: a kept text, or the file read
// now (so an edited file shows its current text). None for a pseudo name, a
// file that is not a regular file (reading it again could wait forever or
// give other bytes) or a file that cannot be read.
std::optional<std::string> read_source_file(const std::string& name);

}  // namespace qv
