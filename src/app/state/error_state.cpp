/*
 * Builds the records that stand in for an application that could not start. project_error_state
 * joins the fixed configuration with the page made from the message, and the keeping variant then
 * puts back two sections of the earlier configuration.
 */
#include "app/state/error_state.h"

#include "bundle/error_page.h"

namespace qv {

// Both fields are set together: app_start_url tests error_page, while the start summary tests
// error_message.
void install_error_page(AppRuntime& runtime, std::string_view message) {
    runtime.error_page = error_page_html(kErrorPageHeading, message);
    runtime.error_message = std::string(message);
}

AppJson error_page_app_json() {
    AppJson config;
    config.app = app_config_default();
    config.app.title = "QV App Error";
    config.app.entry = std::string(kErrorPagePath);
    // With the main script disabled, the error record asks for no script to run.
    config.app.main = AppMain{AppMain::Kind::Disabled, {}};
    config.resources.clear();
    config.exclude.clear();
    // Watching stays on, so the configuration still asks for hot reload while the error page is
    // shown.
    config.dev = DevConfig{.watch = true, .delay = 500, .devtools = false, .console = true};
    config.window = WindowConfig{.width = 800,
                                 .height = 500,
                                 .resizable = true,
                                 .fullscreen = false,
                                 .hide_titlebar = false,
                                 .transparent = false,
                                 .always_on_top = false};
    return config;
}

AppRuntime project_error_state(const std::filesystem::path& folder, std::string_view message) {
    AppRuntime runtime;
    runtime.source = DirectorySource{folder};
    runtime.project_root = folder;
    runtime.config = error_page_app_json();
    runtime.launch_kind = LaunchKind::ProjectDirectory;
    install_error_page(runtime, message);
    return runtime;
}

AppRuntime project_error_state_keeping(const std::filesystem::path& folder, std::string_view message,
                                       const AppJson& previous) {
    AppRuntime runtime = project_error_state(folder, message);
    // Only these two sections are replaced; the title, entry and disabled main script remain those
    // of the error page.
    runtime.config.dev = previous.dev;
    runtime.config.window = previous.window;
    return runtime;
}

}  // namespace qv
