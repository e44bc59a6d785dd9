/*
 * Turns a project's configuration into a DevWatchPlan. plan_dev_watch resolves the root, gathers
 * the path texts through watch_list and compiles them, along with the excludes, into patterns.
 * Each text is then passed to add_pattern_folder, which looks on disk for an existing folder to
 * watch in its place. The result depends on what exists at that moment, so a later pass may choose
 * other folders.
 */
#include "app/dev/dev_watch_setup.h"

#include <algorithm>
#include <system_error>

#include "bundle/watch_patterns.h"

namespace qv {

namespace {

namespace fs = std::filesystem;

// The resources extended with the files every project watches.
std::vector<std::string> watch_list(const AppJson& config) {
    std::vector<std::string> list = config.resources;
    const AppInfo& app = config.app;
    push_unique_path(list, "app.json");
    if (app.mode == "static") push_unique_path(list, app.entry);
    if (app.main.kind == AppMain::Kind::Script) push_unique_path(list, app.main.path);
    if (app.main.kind == AppMain::Kind::Automatic) push_unique_path(list, "main.qv");
    bool server = app.mode == "server";
    // A server.qv listed among the resources counts as a server even when the mode says otherwise.
    for (const std::string& resource : config.resources) server = server || normalize_separators(resource) == "server.qv";
    if (server) push_unique_path(list, "server.qv");
    if (app.icon) push_unique_path(list, *app.icon);
    return list;
}

// Compares whole path components, so /a/bc is not inside /a/b, while /a/b itself is. The disk is
// not consulted.
bool inside(const fs::path& path, const fs::path& root) {
    auto [end, _] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return end == root.end();
}

// The existing folder that stands for a pattern's start path, and whether it
// may be watched with its subfolders.
void add_pattern_folder(WatchRoots& folders, const fs::path& root, std::string_view pattern) {
    const std::string base = glob_base_dir(pattern);
    fs::path place = base == "." ? root : root / base;
    std::error_code error;
    bool recursive = fs::is_directory(place, error);
    for (std::string_view rest = pattern; !rest.empty();) {
        const auto slash = rest.find('/');
        if (rest.substr(0, slash) == "**") recursive = true;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    // Climbs to the nearest thing that exists. If the base is a/b and only a exists, a is watched,
    // so that the creation of b is noticed.
    while (true) {
        if (place == root) return watch_roots_insert(folders, root, false);
        const fs::file_status status = fs::status(place, error);
        if (fs::is_directory(status)) break;
        // An existing file is watched through the folder that holds it.
        if (fs::exists(status)) {
            place = place.parent_path();
            if (place == root) return watch_roots_insert(folders, root, false);
            break;
        }
        if (!place.has_parent_path() || place.parent_path() == place) return;
        place = place.parent_path();
    }
    // An absolute base replaces the root when joined to it; a folder reached that way outside the
    // root is watched without its subfolders.
    watch_roots_insert(folders, place, recursive && inside(place, root));
}

}  // namespace

Result<DevWatchPlan, DesktopError> plan_dev_watch(const fs::path& stored_root, const AppJson& config,
                                                  bool resources_from_folder) {
    std::error_code error;
    const fs::path root = fs::canonical(stored_root, error);
    // A missing folder already fails here, since canonical needs an existing path; the next test
    // catches a path that is not a folder.
    if (error) return fail(DesktopError::io(error.value()));
    if (!fs::is_directory(root, error))
        return fail(DesktopError::config("project directory does not exist: " + stored_root.string()));

    DevWatchPlan plan;
    plan.delay_millis = config.dev.delay;
    plan.settings.project_root = root;
    plan.settings.watch_resources = resources_from_folder && config.dev.watch;
    // With resource watching off the list is empty, which leaves no patterns and only the root
    // folder below.
    const std::vector<std::string> texts =
        plan.settings.watch_resources ? watch_list(config) : std::vector<std::string>{};
    auto patterns = compile_watch_patterns(root, texts);
    if (!patterns) return fail(std::move(patterns.error()));
    auto excludes = compile_watch_patterns(root, config.exclude);
    if (!excludes) return fail(std::move(excludes.error()));
    plan.settings.patterns = std::move(*patterns);
    plan.settings.excludes = std::move(*excludes);

    watch_roots_insert(plan.folders, root, false);
    if (plan.settings.watch_resources)
        for (const std::string& text : texts) {
            const std::string pattern = normalize_separators(text);
            if (!pattern.empty()) add_pattern_folder(plan.folders, root, pattern);
        }
    return plan;
}

}  // namespace qv
