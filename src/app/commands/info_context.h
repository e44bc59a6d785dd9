// What the application-information commands need of the running
// application, handed in by the window when it registers them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/app_json.h"
#include "lang/result.h"

namespace qv {

// An opened and validated `.qvr` package, as far as app_info and app_run
// read it.
struct OpenedQvr {
    AppJson config;
    std::uint32_t format_version = 0;
    std::string qv_version;
    std::string qv_min_version;
    std::uint64_t file_count = 0;  // resources, the descriptor not counted
    std::uint64_t package_bytes = 0;
    std::uint64_t uncompressed_bytes = 0;
    std::function<bool(std::string_view path)> contains;
    // The resource's bytes, refused above `cap` bytes.
    std::function<Result<std::string>(std::string_view path, std::uint64_t cap)> read;
};

// Opens the package at a canonical path; failures are the reader's display
// texts.
using QvrOpener = std::function<Result<OpenedQvr>(const std::filesystem::path& path)>;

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
    QvrOpener open_qvr;
    // The running engine's executable; none when the system does not tell.
    // Left empty, the running program's own path.
    std::function<std::optional<std::filesystem::path>()> engine_path;
};

}  // namespace qv
