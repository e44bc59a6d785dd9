// The path texts development mode watches (resources, the files a project
// always has, the exclude list), compiled into patterns over project-relative
// "/"-separated paths.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bundle/desktop_error.h"
#include "bundle/glob.h"
#include "lang/result.h"

namespace qv {

// A path named as it is: a file, or a folder and everything below it.
struct WatchLiteral {
    std::string text;
    bool is_dir = false;
};

struct WatchPattern {
    std::string base;  // a glob's literal leading folder; a literal's own text
    std::variant<Glob, WatchLiteral> matcher;
};

// The text trimmed of white space at both ends, each "\" made "/".
std::string normalize_separators(std::string_view text);

// The leading components of a pattern up to the first empty one or the first
// holding `*`, `?` or `[`, joined with "/"; "." when there are none.
std::string glob_base_dir(std::string_view pattern);

// Appends `text` unless the list already holds it (exact comparison).
void push_unique_path(std::vector<std::string>& list, std::string_view text);

// One pattern per non-blank text, in order. A text with `*`, `?` or `[` is a
// glob (watch dialect); any other names a path, a folder when it ends with
// "/" or is one under `root`. Config error "Invalid resource glob `{}`: {}".
Result<std::vector<WatchPattern>, DesktopError> compile_watch_patterns(const std::filesystem::path& root,
                                                                       const std::vector<std::string>& texts);

// Byte-exact: a glob matches the whole path; a literal matches its own text
// and, as a folder, every path below it.
bool watch_pattern_matches(const WatchPattern& pattern, std::string_view path);

}  // namespace qv
