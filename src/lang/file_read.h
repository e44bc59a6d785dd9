// Whole-file reads that report read errors instead of taking them for the
// end of the file.
#pragma once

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

}  // namespace qv
