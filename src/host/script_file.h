// Finding and reading the script file the command line names.
#pragma once

#include <filesystem>
#include <string>

#include "lang/result.h"

namespace qv {

struct ScriptFile {
    std::filesystem::path path;  // canonical for a file or folder; absolute for a pipe or device
    std::string display;         // the path as reports show it
};

// Resolves `given` (taken against the current folder when relative). A pipe,
// terminal or process substitution (/dev/stdin, /dev/fd/63) has no canonical
// form of its own, so it keeps its absolute path as written. The error text
// is ready to print.
Result<ScriptFile> locate_script_file(const std::string& given);

// Reads the whole script as UTF-8 text. A script that is not a regular file
// can be read only once, so its text is kept for the excerpts of reports.
Result<std::string> read_script_file(const ScriptFile& file);

}  // namespace qv
