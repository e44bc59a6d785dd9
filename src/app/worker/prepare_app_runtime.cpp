/*
 * Turns a configured runtime record into one ready to show, in three steps: run the server script
 * if the source has one, start the main script's worker if there is one to run, and check that an
 * entry address can be formed. The order matters, as the last step uses the address that the first
 * one stored. A step that fails ends the preparation with an error page.
 */
#include "app/worker/prepare_app_runtime.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "app/state/entry_url.h"
#include "app/state/error_state.h"
#include "app/worker/materialize.h"
#include "app/worker/server_script.h"
#include "app/worker/vm_worker_start.h"
#include "lang/file_read.h"
#include "lang/utf8_valid.h"
#include "lang/white_space.h"
#include "libs/url/url_parser.h"

namespace qv {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kServerScript = "server.qv";

// A source of these kinds is copied to a temporary folder before its scripts run; others that are
// not built in run from the project root.
bool is_copied(const AppSource& source) {
    return std::holds_alternative<BundleSource>(source) || std::holds_alternative<QvrSource>(source);
}
bool is_built_in(const AppSource& source) { return std::holds_alternative<BuiltInSource>(source); }

// The address the window opens in server mode; none in the other modes.
Result<std::optional<std::string>, DesktopError> server_address(const AppJson& config) {
    // Having no address is not a failure: server.qv is still run in the other modes.
    if (config.app.mode != "server") return std::optional<std::string>();
    const std::string entry(trim_white_space(config.app.entry));
    if (entry.empty()) return fail(DesktopError::config("app.entry cannot be empty in server mode"));
    auto url = url_parse(entry);
    if (!url)
        return fail(DesktopError::config("Invalid server-mode entry URL: " +
                                         std::string(url_parse_error_message(url.error()))));
    if (url->scheme != "http" && url->scheme != "https")
        return fail(DesktopError::config("Server-mode entry must start with http:// or https://"));
    // The entry's trimmed text is kept as written; the parsed URL serves only for the checks.
    return std::optional<std::string>(entry);
}

Result<LocalService, DesktopError> start_local_service(const AppRuntime& runtime) {
    // Checked before anything is copied or run, so a bad entry leaves no folder and no started
    // service behind.
    auto address = server_address(runtime.config);
    if (!address) return fail(std::move(address).error());
    LocalService service{std::move(address).value(), {}};
    fs::path folder = runtime.project_root;
    if (is_built_in(runtime.source))
        return fail(DesktopError::config("The embedded setup page does not support server mode"));
    if (is_copied(runtime.source)) {
        auto copied = materialize_resources(runtime.source, server_temp_prefix(runtime.config.app.name),
                                            kServerMaterializeTexts);
        if (!copied) return fail(std::move(copied).error());
        // The guard travels with the service into the runtime record, so the copy outlasts this
        // function.
        service.folder = std::move(copied).value();
        folder = service.folder.path();
    }
    if (auto ran = run_server_script(folder / kServerScript); !ran) return fail(std::move(ran).error());
    return service;
}

// The main script's resource path; none when there is none to run.
Result<std::optional<std::string>, DesktopError> main_script_path(const AppRuntime& runtime) {
    const AppMain& main = runtime.config.app.main;
    switch (main.kind) {
        case AppMain::Kind::Disabled: return std::optional<std::string>();
        case AppMain::Kind::Automatic:
            // A missing main.qv is no error here, while a path that the configuration names must
            // exist, as the check below requires.
            if (app_source_exists(runtime.source, "main.qv")) return std::optional<std::string>("main.qv");
            return std::optional<std::string>();
        case AppMain::Kind::Script: break;
    }
    const std::string path(trim_white_space(main.path));
    // A blank path counts as no main script, not as an error.
    if (path.empty()) return std::optional<std::string>();
    if (!app_source_exists(runtime.source, path)) return fail(DesktopError::config("app.main file does not exist: " + path));
    return std::optional<std::string>(path);
}

// The worker together with the copy it runs from; folder is left as constructed for a source used
// in place.
struct StartedWorker {
    std::shared_ptr<VmWorkerHandle> handle;
    TempDirGuard folder;
};

Result<StartedWorker, DesktopError> start_main_script(const AppRuntime& runtime, const std::string& main_path) {
    StartedWorker started;
    fs::path folder;
    if (is_built_in(runtime.source))
        return fail(DesktopError::config("the built-in setup page does not support app.main"));
    if (is_copied(runtime.source)) {
        auto copied = materialize_resources(runtime.source, vm_temp_prefix(), kVmMaterializeTexts);
        if (!copied) return fail(std::move(copied).error());
        started.folder = std::move(copied).value();
        folder = started.folder.path();
    } else {
        std::error_code failed;
        // Resolves symbolic links and relative parts. When that fails the root is used as given,
        // and a folder that is really missing then shows up when the script is read.
        folder = fs::canonical(runtime.project_root, failed);
        if (failed) folder = runtime.project_root;
    }
    const fs::path script = folder / main_path;
    std::string text;
    int error = 0;
    if (!read_file_bytes(script.string(), text, error)) return fail(DesktopError::io(error));
    // Rejected before the worker starts, so the compiler is given only valid UTF-8.
    if (auto fault = utf8_first_fault(text)) return fail(DesktopError::io_text(utf8_fault_text(*fault)));
    // The machine's root is the script's own folder, not the project root: "src/main.qv" under
    // /app gives /app/src.
    const fs::path script_folder = script.parent_path();
    auto handle = start_vm_worker(std::move(text), script.generic_string(), script_folder.generic_string());
    if (!handle) return fail(std::move(handle).error());
    started.handle = std::move(handle).value();
    return started;
}

}  // namespace

AppRuntime prepare_app_runtime(AppRuntime runtime) {
    if (app_source_exists(runtime.source, kServerScript)) {
        auto service = start_local_service(runtime);
        if (!service) {
            install_error_page(runtime, service.error().display_text());
            return runtime;
        }
        runtime.local_service = std::move(service).value();
    }

    auto main_path = main_script_path(runtime);
    if (!main_path) {
        install_error_page(runtime, main_path.error().display_text());
        return runtime;
    }
    // The outer result tells of failure and the inner optional tells whether there is a script.
    // Without one, a worker and folder already in the record are cleared.
    if (!*main_path) {
        runtime.vm_worker.reset();
        runtime.vm_folder.reset();
    } else {
        auto started = start_main_script(runtime, **main_path);
        if (!started) {
            install_error_page(runtime, started.error().display_text());
            return runtime;
        }
        runtime.vm_worker = std::move(started->handle);
        runtime.vm_folder = std::move(started->folder);
    }

    std::optional<std::string> address;
    if (runtime.local_service) address = runtime.local_service->address;
    const auto exists = [&](std::string_view path) { return app_source_exists(runtime.source, path); };
    // Only a failure matters here; the address that was formed is not stored.
    if (auto entry = entry_url_for_mode(runtime.config, address, exists); !entry)
        install_error_page(runtime, entry.error().display_text());
    return runtime;
}

}  // namespace qv
