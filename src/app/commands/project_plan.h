// What a new project is made of: the checks of the setup page's settings
// and the files each run mode writes, `app.json` first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/commands/project_input.h"
#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

struct ProjectFile {
    std::string path;  // relative to the project folder, "/" separated
    std::string content;
};

// The trimmed text, or "{label} cannot be empty".
Result<std::string> require_non_empty_field(std::string_view text, std::string_view label);

// The trimmed entry (`fallback` when blank), which must be an absolute http
// or https URL: "Invalid {mode} entry URL: {cause}", "{mode} mode entry must
// begin with http:// or https://".
Result<std::string> validate_entry_url(std::string_view entry, std::string_view fallback, std::string_view mode_word);

// Checks the settings (run mode, name, title, version, entry, window) and
// gives the files to write in their order; the refusals are Config errors.
Result<std::vector<ProjectFile>, DesktopError> plan_project_files(const CreateProjectInput& input);

}  // namespace qv
