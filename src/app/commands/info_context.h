// What the application-information commands need of the running
// application, handed in by the window when it registers them.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lang/result.h"

namespace qv {

struct InfoContext {
    // `app.version` of the configuration in force and the application's
    // arguments, each copied under the application state's lock.
    std::function<Result<std::string>()> app_version;
    std::function<Result<std::vector<std::string>>()> app_args;
    // Asks the event loop to end with status 0; false when it could not be
    // asked.
    std::function<bool()> request_quit;
    // The clean-up and exit with status 0 when the event loop cannot be asked.
    std::function<void()> quit_at_once;
    // The running engine's executable; none when the system does not tell.
    // Left empty, the running program's own path.
    std::function<std::optional<std::filesystem::path>()> engine_path;
};

}  // namespace qv
