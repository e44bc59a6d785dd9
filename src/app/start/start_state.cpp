/*
 * Decides what a start runs and returns one record for it. chosen_state tries the sources in a
 * fixed order: a named target, then a payload in the executable, then the current folder, with the
 * setup page when that folder has neither app.json nor index.html. The helpers return failures as
 * values, and choose_start_state turns such a failure into an error-page record, so its caller
 * gets a StartState in either case.
 */
#include "app/start/start_state.h"

#include <cerrno>
#include <system_error>

#include "app/setup/setup_app.h"
#include "app/start/project_state.h"
#include "app/state/error_state.h"
#include "app/worker/prepare_app_runtime.h"
#include "bundle/exe_bundle.h"
#include "bundle/exe_bundle_table.h"
#include "bundle/qvr_names.h"
#include "bundle/qvr_package.h"
#include "lang/utf8_valid.h"
#include "platform/executable_path.h"

namespace qv {

namespace {

namespace fs = std::filesystem;

using Chosen = Result<StartState, DesktopError>;

// A bare file name has an empty parent, so "demo.qvr" gives "." rather than an empty path.
fs::path folder_of(const fs::path& file) {
    const fs::path parent = file.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

Chosen qvr_state(QvrPackageRef package, fs::path root, LaunchKind kind) {
    AppRuntime runtime;
    // The configuration is taken out first, because the next line moves the package away.
    runtime.config = app_config_clone(package->configuration());
    runtime.source = std::move(package);
    runtime.project_root = std::move(root);
    runtime.launch_kind = kind;
    return StartState{prepare_app_runtime(std::move(runtime)), false};
}

Chosen target_state(const std::string& target) {
    std::error_code error;
    // canonical fails on a path that does not exist, and it resolves links: a link /a/demo.qvr to
    // /b/demo.qvr gives the project root /b.
    const fs::path path = fs::canonical(fs::path(target), error);
    if (error)
        return fail(DesktopError::config("cannot access run target `" + target + "`: " + error.message()));
    if (fs::is_regular_file(path, error)) {
        auto package = qvr_open_file(path);
        if (!package) return fail(std::move(package.error()));
        return qvr_state(std::move(*package), folder_of(path), LaunchKind::ExternalQvr);
    }
    // load_project_state answers a bad app.json with its own error page, so the state is marked as
    // development even then.
    if (fs::is_directory(path, error)) return StartState{load_project_state(path), true};
    return fail(DesktopError::config("run target is neither a QVR file nor a project directory: " + path.string()));
}

Chosen bundle_state(std::string payload, const fs::path& exe) {
    const fs::path root = folder_of(exe);
    // A zip payload is a QVR package and takes the same route as an external one; other data is
    // parsed as a bundle table, which must hold app.json.
    if (is_zip_data(payload)) {
        auto package = qvr_open_bytes(std::move(payload), exe);
        if (!package) return fail(std::move(package.error()));
        return qvr_state(std::move(*package), root, LaunchKind::Embedded);
    }
    auto bundle = exe_bundle_parse(payload);
    if (!bundle) return fail(std::move(bundle.error()));
    if (!exe_bundle_contains(*bundle, "app.json"))
        return fail(DesktopError::bundle("Bundle is missing app.json; desktop project cannot start"));
    const std::string* text = exe_bundle_get(*bundle, "app.json");
    if (!text) return fail(DesktopError::bundle("Bundle file does not exist: app.json"));
    if (!utf8_is_valid(*text)) return fail(DesktopError::bundle("Bundle text is not UTF-8: app.json"));
    auto config = parse_app_json(*text);
    if (!config) return fail(std::move(config.error()));
    AppRuntime runtime;
    runtime.config = std::move(*config);
    // The bundle is moved only now, after the last use of `text`, which points to data obtained
    // from it.
    runtime.source = std::make_shared<const ExeBundle>(std::move(*bundle));
    runtime.project_root = root;
    runtime.launch_kind = LaunchKind::Embedded;
    return StartState{prepare_app_runtime(std::move(runtime)), false};
}

Chosen folder_state(const fs::path& folder) {
    std::error_code error;
    // app.json wins over index.html, and a broken one leads to the error page rather than to a new
    // default file.
    if (fs::is_regular_file(folder / "app.json", error)) return StartState{load_project_state(folder), true};
    if (fs::is_regular_file(folder / "index.html", error)) {
        auto written = write_default_app_json(folder);
        if (!written) return StartState{project_error_state(folder, written.error().display_text()), true};
        AppRuntime runtime;
        runtime.source = DirectorySource{folder};
        runtime.project_root = folder;
        runtime.config = std::move(*written);
        runtime.launch_kind = LaunchKind::ProjectDirectory;
        return StartState{prepare_app_runtime(std::move(runtime)), true};
    }
    // The setup page has no project behind it, so its record is returned without
    // prepare_app_runtime.
    AppRuntime runtime;
    runtime.source = setup_app_source();
    runtime.project_root = folder;
    runtime.config = setup_app_json();
    runtime.launch_kind = LaunchKind::BuiltInPage;
    return StartState{std::move(runtime), false};
}

Result<fs::path, DesktopError> current_folder(const StartPlaces& places) {
    if (places.current_folder) return *places.current_folder;
    std::error_code error;
    fs::path folder = fs::current_path(error);
    if (error) return fail(DesktopError::io(error.value()));
    return folder;
}

Chosen chosen_state(const std::optional<std::string>& target, const StartPlaces& places) {
    if (target) return target_state(*target);
    const std::optional<fs::path> exe = places.executable ? places.executable : current_executable_path();
    if (!exe) return fail(DesktopError::io_text("the running executable's path is not known"));
    auto payload = exe_bundle_read(*exe);
    if (!payload) return fail(std::move(payload.error()));
    // The outer result reports a read failure; the inner value is empty when the executable
    // carries no payload, and only then is the current folder looked at.
    if (*payload) return bundle_state(std::move(**payload), *exe);
    auto folder = current_folder(places);
    if (!folder) return fail(std::move(folder.error()));
    return folder_state(*folder);
}

}  // namespace

StartState choose_start_state(const std::optional<std::string>& target, const StartPlaces& places) {
    auto chosen = chosen_state(target, places);
    if (chosen) return std::move(*chosen);
    AppRuntime runtime;
    runtime.source = std::make_shared<const std::vector<BuiltInPage>>();
    auto folder = current_folder(places);
    // The unknown current folder may itself be the failure being shown, so "." is used instead of
    // failing again.
    runtime.project_root = folder ? *folder : fs::path(".");
    runtime.config = error_page_app_json();
    runtime.launch_kind = LaunchKind::BuiltInPage;
    install_error_page(runtime, chosen.error().display_text());
    return StartState{std::move(runtime), false};
}

}  // namespace qv
