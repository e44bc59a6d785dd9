// Opening web addresses and files with the user's own programs, and showing
// a file in the file manager: app_open_url, app_open_path, app_reveal_path.
#pragma once

#include <string>

#include "lang/result.h"

namespace qv {

class CommandDispatcher;

// Each answers null, or the failure's text.
Result<void> app_open_url(const std::string& url);
Result<void> app_open_path(const std::string& path);
Result<void> app_reveal_path(const std::string& path);

// The text of a refused executable or desktop entry.
inline constexpr std::string_view kOpenPathRunsProgram =
    "Open path failed: programs and desktop entries are not opened; reveal them instead";

void register_opener_commands(CommandDispatcher& dispatcher);

}  // namespace qv
