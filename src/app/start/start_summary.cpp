/*
 * Turns a finished runtime record into printable lines without changing it. The first line tells
 * which kind of start happened, the configuration lines follow in a fixed order, and the service
 * and error lines appear only when the record has them.
 */
#include "app/start/start_summary.h"

namespace qv {

namespace {

std::string opened_line(const AppRuntime& runtime) {
    // The error is tested first, because a failed start can also carry a built-in source and would
    // otherwise be reported as the setup page.
    if (runtime.error_message) return "Startup error page opened";
    if (std::holds_alternative<BuiltInSource>(runtime.source))
        return "The current directory is missing app.json and index.html; setup page opened";
    return "Desktop project configuration loaded successfully";
}

std::string main_script_text(const AppRuntime& runtime) {
    const AppMain& main = runtime.config.app.main;
    switch (main.kind) {
    case AppMain::Kind::Automatic:
        // The source is asked again here, so the line tells whether automatic mode has a script to
        // find.
        return app_source_exists(runtime.source, "main.qv") ? "automatic main.qv" : "automatic (main.qv not found)";
    case AppMain::Kind::Disabled:
        return "not executed";
    case AppMain::Kind::Script:
        break;
    }
    return main.path;
}

}  // namespace

std::vector<std::string> start_summary_lines(const AppRuntime& runtime) {
    const AppJson& config = runtime.config;
    std::vector<std::string> lines = {
        opened_line(runtime),
        "Application name: " + config.app.name,
        "Window title: " + config.app.title,
        "Run mode: " + config.app.mode,
        "Entry file: " + config.app.entry,
        "Window size: " + std::to_string(config.window.width) + "x" + std::to_string(config.window.height),
        "Resource source: " + std::string(launch_kind_word(runtime.launch_kind)),
        "QV main script: " + main_script_text(runtime),
    };
    // A service without an address still gets a line, since server.qv may run and leave none.
    if (runtime.local_service)
        lines.push_back(runtime.local_service->address ? "Local service: " + *runtime.local_service->address
                                                       : "Local service: server.qv executed");
    if (runtime.error_message) lines.push_back("Startup error: " + *runtime.error_message);
    return lines;
}

}  // namespace qv
