/*
 * Builds the runtime record of a project folder. A failed read of app.json returns an error record
 * at once and skips prepare_app_runtime; after a good read the source, root, configuration and
 * launch kind are filled in first, since the preparation takes over the whole record.
 */
#include "app/start/project_state.h"

#include "app/state/error_state.h"
#include "app/worker/prepare_app_runtime.h"

namespace qv {

AppRuntime load_project_state(const std::filesystem::path& folder) { return load_project_state_with(folder, {}); }

AppRuntime load_project_state_with(const std::filesystem::path& folder, const std::optional<AppJson>& previous) {
    auto config = read_app_json_file(folder / "app.json");
    if (!config) {
        const std::string text = config.error().display_text();
        return previous ? project_error_state_keeping(folder, text, *previous) : project_error_state(folder, text);
    }
    AppRuntime runtime;
    runtime.source = DirectorySource{folder};
    runtime.project_root = folder;
    runtime.config = std::move(*config);
    runtime.launch_kind = LaunchKind::ProjectDirectory;
    return prepare_app_runtime(std::move(runtime));
}

}  // namespace qv
