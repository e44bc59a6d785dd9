// Handing addresses and files to the user's own programs: the default
// handler of a URI or a file (GIO, by the user's mimeapps.list), and the
// file manager that shows an item selected (the freedesktop FileManager1
// interface on the session bus).
#pragma once

#include <string>

#include "lang/result.h"

namespace qv {

// Failures are the platform's message texts.
Result<void> open_uri_with_default_handler(const std::string& uri);
// A relative path is taken from the current folder.
Result<void> open_path_with_default_handler(const std::string& path);
// Asks the file manager to show the item selected; when no file manager
// answers on the session bus, opens the item's folder instead.
Result<void> reveal_in_file_manager(const std::string& absolute_path);

// True when the default handler of the path would run it rather than show
// it: a file with an execute permission, or a desktop entry (by its name or
// its content type).
bool path_runs_program(const std::string& path);

}  // namespace qv
