// Whole-file reads that report read errors instead of taking them for the
// end of the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Reads the file at `path` into `out`. False with `error` set to the errno
// value when it cannot be opened or read (a folder gives EISDIR).
bool read_file_bytes(const std::string& path, std::string& out, int& error);

// Whether a source name stands for no file ("<eval>", "<template>",
// "<unknown>"): such names are never read from disk.
inline bool is_pseudo_source_name(std::string_view name) {
    return name.size() >= 2 && name.front() == '<' && name.back() == '>';
}

// The text of the source file a span names, read now (so an edited file
// shows its current text); none for a pseudo name or a file that cannot be
// read.
inline std::optional<std::string> read_source_file(const std::string& name) {
    if (is_pseudo_source_name(name)) return std::nullopt;
    std::string text;
    int error = 0;
    if (!read_file_bytes(name, text, error)) return std::nullopt;
    return text;
}

}  // namespace qv
