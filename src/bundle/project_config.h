// The configuration of the project in a folder, as the packaging commands
// read it: its app.json, or a new one made beside a lone index.html.
#pragma once

#include <filesystem>

#include "bundle/app_json.h"
#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

// A regular "app.json" in `folder` is read; else a regular "index.html"
// makes the starting app.json (and an empty main.qv) there; else the Config
// error "The current directory contains neither app.json nor index.html: {folder}".
Result<AppJson, DesktopError> load_project_config(const std::filesystem::path& folder);

}  // namespace qv
