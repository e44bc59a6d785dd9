// Application information and launching: the running application's
// version and arguments, the engine's version and platform, the Documents
// folder, quitting, and describing or starting a `.qvr` package.
#pragma once

#include <string>
#include <vector>

#include "app/commands/api_state.h"
#include "app/commands/info_context.h"
#include "lang/result.h"

namespace qv {

class CommandDispatcher;
class PageEventSink;

inline constexpr std::string_view kPlatformName = "linux";
inline constexpr std::size_t kMaxQvrLaunchArgs = 256;
inline constexpr std::size_t kMaxQvrLaunchArgBytes = 32768;

// The JSON answers of app_info (a `QvrAppInfo` record) and app_run (a
// `QvrRunResult` record).
Result<std::string> app_info(const std::string& path);
Result<std::string> app_run(const InfoContext& context, const std::string& path, const std::vector<std::string>& args);
// The user's Documents folder.
Result<std::string> app_documents_dir();

// Registers every application-information, opener and folder-watch command.
// `state` and `sink` must outlive the dispatcher's calls and the watches;
// `sink` is called from the watchers' threads, several at a time.
void register_info_commands(CommandDispatcher& dispatcher, ApiState& state, PageEventSink& sink,
                            InfoContext context);

}  // namespace qv
