/*
 * Turns a project folder and its configuration into a sorted map from package path to canonical
 * source file. One Selection gathers what the patterns add, a second what they leave out, and the
 * two run the same code with a different Purpose. Plain names, globs and folder trees all end in
 * add_file, which derives the package path from a file's real location, so the second map can be
 * subtracted from the first key by key. The first error ends the selection.
 */
#include "bundle/qvr_selection.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <vector>

#include "bundle/app_json_rules.h"
#include "bundle/bundle_path.h"
#include "bundle/glob_expand.h"
#include "bundle/resource_path.h"
#include "lang/white_space.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// The two uses of a pattern: adding to the package or leaving out of it.
struct Purpose {
    const char* label;
    const char* outside;
    const char* unstrippable;
    // An exclusion that matches nothing has no effect, while an addition that names a missing file
    // fails the selection.
    bool missing_is_error;
};

constexpr Purpose kInclude{"resources", "Cannot bundle a file outside the project directory: ",
                           "Resource path is outside the project directory: ", true};
constexpr Purpose kExclude{"exclude", "Cannot exclude a file outside the project directory: ",
                           "Excluded resource path is outside the project directory: ", false};

// Collects the files that a series of patterns names. A file reached by several patterns or links
// is held once, because its canonical location decides the key.
class Selection {
public:
    // Keeps references to both arguments, so they must outlive the object. `root` has to be
    // canonical already, or the containment test in add_file would refuse the project's own files.
    Selection(const fs::path& root, const Purpose& purpose) : root_(root), purpose_(purpose) {}

    Result<void, DesktopError> add_pattern(const std::string& pattern) {
        if (auto checked = validate_resource_pattern(pattern, purpose_.label); !checked)
            return fail(DesktopError::bundle(checked.error().text()));
        // A name holding one of these characters is taken as a glob even if a file of that very
        // name exists.
        if (pattern.find_first_of("*?[") != std::string::npos) return add_glob(pattern);
        std::error_code ec;
        std::string named = pattern;  // both separators divide, whatever this system's own
        std::replace(named.begin(), named.end(), '\\', '/');
        const fs::path path = root_ / named;
        // Links are followed here, so a link to a folder is walked and a link to a file is added
        // as its target.
        const fs::file_status status = fs::status(path, ec);
        if (fs::is_directory(status)) return add_tree(path);
        if (fs::is_regular_file(status)) return add_file(path);
        // A pipe, socket or device is no resource, as in a folder's tree.
        if (fs::exists(status)) return {};
        if (purpose_.missing_is_error) return fail(DesktopError::bundle("Resource file does not exist: " + pattern));
        return {};
    }

    std::map<std::string, fs::path>& paths() { return paths_; }

private:
    Result<void, DesktopError> add_glob(const std::string& pattern) {
        std::string glob = pattern;
        std::replace(glob.begin(), glob.end(), '\\', '/');
        if (glob.size() >= 3 && glob.compare(glob.size() - 3, 3, "/**") == 0) {
            const std::string base = glob.substr(0, glob.size() - 3);
            std::error_code ec;
            const fs::path folder = root_ / (base.empty() ? "." : base);
            if (fs::is_directory(folder, ec)) return add_tree(folder);
        }
        auto matches = glob_expand_files(root_, glob);
        if (!matches) return fail(std::move(matches.error()));
        for (const fs::path& match : matches.value())
            if (auto added = add_file(match); !added) return added;
        return {};
    }

    // The whole tree under `folder`, links followed; each real folder once,
    // so a link back up the tree cannot make the walk endless.
    Result<void, DesktopError> add_tree(const fs::path& folder) {
        std::vector<fs::path> stack{folder};
        std::set<fs::path> walked;
        // Folders wait on a stack instead of in recursive calls, so deep nesting costs no call
        // stack. The visiting order does not matter, as the map sorts the result.
        while (!stack.empty()) {
            const fs::path current = std::move(stack.back());
            stack.pop_back();
            std::error_code ec;
            const fs::path real = fs::canonical(current, ec);
            if (ec) return fail(DesktopError::io(ec.value()));
            if (!walked.insert(real).second) continue;
            fs::directory_iterator it(current, ec);
            if (ec) return fail(DesktopError::io(ec.value()));
            std::vector<fs::path> entries;
            for (fs::directory_iterator end; it != end; it.increment(ec)) {
                if (ec) return fail(DesktopError::io(ec.value()));
                entries.push_back(it->path());
            }
            // A failed increment turns the iterator into the end iterator, which leaves the loop
            // before its own check runs. Without this test a half-read folder would pass as
            // complete.
            if (ec) return fail(DesktopError::io(ec.value()));
            for (const fs::path& entry : entries) {
                // A dangling link is neither a folder nor a regular file and is passed over
                // without an error.
                const fs::file_status status = fs::status(entry, ec);
                if (fs::is_directory(status)) stack.push_back(entry);
                else if (fs::is_regular_file(status)) {
                    if (auto added = add_file(entry); !added) return added;
                }
            }
        }
        return {};
    }

    // Files the package path under the link's target, not the link: if "logo.png" links to
    // "img/a.png", the key is "img/a.png". A target outside the root is an error, for exclusions
    // too.
    Result<void, DesktopError> add_file(const fs::path& file) {
        std::error_code ec;
        const fs::path real = fs::canonical(file, ec);
        if (ec) return fail(DesktopError::io(ec.value()));
        if (!path_is_within(real, root_)) return fail(DesktopError::bundle(purpose_.outside + real.string()));
        const fs::path relative = real.lexically_relative(root_);
        if (relative.empty() || *relative.begin() == "..")
            return fail(DesktopError::bundle(purpose_.unstrippable + real.string()));
        auto package_path = bundle_path_from_relative(relative.native());
        if (!package_path) return fail(std::move(package_path.error()));
        paths_[std::move(package_path.value())] = real;
        return {};
    }

    const fs::path& root_;
    const Purpose& purpose_;
    std::map<std::string, fs::path> paths_;
};

bool is_regular_file_under(const fs::path& root, const char* name) {
    std::error_code ec;
    return fs::is_regular_file(root / name, ec);
}

// The configured patterns come first, then the implied paths. app.json, server.qv and an automatic
// main.qv are added only when present, whereas the static entry, a main script and the icon are
// added regardless, so that their absence is reported as an error. Duplicates are dropped by exact
// text only; other spellings of one file meet later in the map.
std::vector<std::string> pattern_list(const fs::path& root, const AppJson& config) {
    std::vector<std::string> patterns = config.resources;
    const auto add = [&](const std::string& text) {
        if (std::find(patterns.begin(), patterns.end(), text) == patterns.end()) patterns.push_back(text);
    };
    if (is_regular_file_under(root, "app.json")) add("app.json");
    if (config.app.mode == "static") add(config.app.entry);
    if (config.app.main.kind == AppMain::Kind::Automatic && is_regular_file_under(root, "main.qv")) add("main.qv");
    if (config.app.main.kind == AppMain::Kind::Script) add(config.app.main.path);
    if (is_regular_file_under(root, "server.qv")) add("server.qv");
    if (config.app.icon) add(*config.app.icon);
    return patterns;
}

// Matches the bare name with white space around it ignored; "./main.qv" does not count.
bool names_main_script(std::string pattern) {
    std::replace(pattern.begin(), pattern.end(), '\\', '/');
    return trim_white_space(pattern) == "main.qv";
}

}  // namespace

Result<std::map<std::string, fs::path>, DesktopError> select_project_files(const fs::path& root,
                                                                            const AppJson& config) {
    Selection included(root, kInclude);
    const bool main_disabled = config.app.main.kind == AppMain::Kind::Disabled;
    for (const std::string& pattern : pattern_list(root, config)) {
        // With the main script disabled, a listed but absent main.qv is skipped, where add_pattern
        // would otherwise fail on it.
        if (main_disabled && names_main_script(pattern) && !is_regular_file_under(root, "main.qv")) continue;
        if (auto added = included.add_pattern(pattern); !added) return fail(std::move(added.error()));
    }
    Selection excluded(root, kExclude);
    for (const std::string& pattern : config.exclude)
        if (auto added = excluded.add_pattern(pattern); !added) return fail(std::move(added.error()));
    std::map<std::string, fs::path>& files = included.paths();
    // Exclusions win over the implied paths as well, so even app.json can be left out.
    for (const auto& [path, source] : excluded.paths()) files.erase(path);
    // The output folder of `pack` and `build` is never packed.
    for (auto it = files.begin(); it != files.end();) {
        // The slash keeps the test to whole components: "dist/a.js" goes, "distance.txt" stays.
        const bool output = it->first == "dist" || it->first.rfind("dist/", 0) == 0;
        it = output ? files.erase(it) : std::next(it);
    }
    // `files` is a reference into `included`, so without the move the whole map would be copied.
    return std::move(files);
}

}  // namespace qv
