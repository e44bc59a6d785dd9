/*
 * Picks where a project's configuration comes from by looking at which of two files the folder
 * holds.
 */
#include "bundle/project_config.h"

#include <sys/stat.h>

namespace qv {

namespace {

bool is_regular(const std::filesystem::path& path) {
    // stat follows links, so a link to a regular file counts, while a folder named "app.json" does
    // not.
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<AppJson, DesktopError> load_project_config(const std::filesystem::path& folder) {
    // Tested first, so a default is never written where an app.json was found.
    if (is_regular(folder / "app.json")) return read_app_json_file(folder / "app.json");
    if (is_regular(folder / "index.html")) return write_default_app_json(folder);
    return fail(DesktopError::config("The current directory contains neither app.json nor index.html: " +
                                     folder.string()));
}

}  // namespace qv
