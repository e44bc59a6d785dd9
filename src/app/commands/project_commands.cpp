/*
 * Writes a new project into the engine's project folder and replaces the running engine with a
 * fresh one. Creation checks the permission, the setup page, the planned files and what is already
 * on disk, and writes only after all of that, taking its work back if a write fails. Its outcome
 * is wrapped in a JSON answer, so the page reads a failed creation from the `error` member and not
 * from a rejected call. Restarting makes its checks first, then cleans up, starts the new engine
 * and ends this process.
 */
#include "app/commands/project_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "app/commands/command_support.h"
#include "app/commands/dispatcher.h"
#include "app/commands/project_plan.h"
#include "app/setup/setup_app.h"
#include "libs/fs/fs_support.h"
#include "platform/detached_child.h"
#include "platform/executable_path.h"
#include "platform/unique_fd.h"

namespace qv {

namespace {

// Has the same three members as the success answer, so the page can read either one in the same
// way.
std::string failure_answer(std::string_view message) {
    boost::json::object answer;
    answer["error"] = true;
    answer["message"] = message;
    answer["data"] = nullptr;
    return boost::json::serialize(answer);
}

// Lists the paths as planned, relative to the project folder and in the order they were written.
std::string success_answer(const std::vector<ProjectFile>& files) {
    boost::json::array written;
    for (const ProjectFile& file : files) written.emplace_back(file.path);
    boost::json::object data;
    data["files"] = std::move(written);
    boost::json::object answer;
    answer["error"] = false;
    answer["message"] = kProjectCreatedText;
    answer["data"] = std::move(data);
    return boost::json::serialize(answer);
}

// lstat does not follow links, so a symbolic link whose target is gone still counts as present.
// Every lstat error reads as absent, which leaves it to the later mkdir or open to report the real
// cause.
bool path_present(const std::filesystem::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// What one creation wrote, taken back when a later write fails.
class WrittenFiles {
public:
    explicit WrittenFiles(std::filesystem::path root) : root_(std::move(root)) {}

    Result<void, DesktopError> write(const ProjectFile& file) {
        const std::filesystem::path path = root_ / file.path;
        if (auto made = make_parents(path.parent_path()); !made) return made;
        // O_EXCL makes the open fail if the file has appeared since the earlier check, even as a
        // link, so nothing is overwritten. The process's umask narrows the mode.
        const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!fd) return fail(DesktopError::io(errno));
        // Noted before the content is written, so a half-written file is removed too. A file that
        // open refused is not noted, and take_back leaves it alone.
        files_.push_back(path);
        if (auto ok = fs_support::write_all(fd.get(), file.content); !ok)
            return fail(DesktopError::io_text(std::move(ok).error()));
        return {};
    }

    // Goes backwards so that an inner folder is removed before its parent. rmdir fails on a folder
    // that is not empty, so one that has gained other content stays. Errors are ignored, and the
    // caller reports the write that failed.
    void take_back() {
        for (auto it = files_.rbegin(); it != files_.rend(); ++it) ::unlink(it->c_str());
        for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) ::rmdir(it->c_str());
    }

private:
    // Climbs to the project root or the nearest existing folder, then creates the missing ones on
    // the way back down. For "www/main.qv" it stops at the root, makes "www" and notes it. Parents
    // are noted before children, the order take_back depends on, and the root itself is neither
    // made nor noted.
    Result<void, DesktopError> make_parents(const std::filesystem::path& folder) {
        if (folder == root_ || path_present(folder)) return {};
        if (auto made = make_parents(folder.parent_path()); !made) return made;
        if (::mkdir(folder.c_str(), 0777) != 0) return fail(DesktopError::io(errno));
        folders_.push_back(folder);
        return {};
    }

    std::filesystem::path root_;
    std::vector<std::filesystem::path> files_;
    std::vector<std::filesystem::path> folders_;
};

std::string config_text(std::string text) { return DesktopError::config(std::move(text)).display_text(); }

// Needs both a built-in source and the setup page inside it, so an engine running an ordinary
// project cannot create another.
bool runs_setup_page(const AppRuntime& runtime) {
    return std::holds_alternative<BuiltInSource>(runtime.source) && app_source_exists(runtime.source, kSetupPagePath);
}

Result<std::vector<ProjectFile>, std::string> create_under_lock(AppState& state, const CreateProjectInput& input) {
    if (auto ok = require_desktop_permission(); !ok) return fail(std::move(ok).error());
    // The guard lives until the function returns, so a second creation cannot slip in between the
    // checks and the writes.
    auto runtime = lock_app_state(state);
    if (!runtime) return fail(runtime.error().display_text());
    if (!runs_setup_page(**runtime)) return fail(std::string(kSetupPageOnlyText));
    auto files = plan_project_files(input);
    if (!files) return fail(files.error().display_text());

    const std::filesystem::path root = (*runtime)->project_root;
    // The plan contains app.json as well, but this earlier test gives an existing project its own
    // message.
    if (path_present(root / "app.json"))
        return fail(config_text("app.json already exists in the current directory: " + (root / "app.json").string()));
    // Looks at every target before the first write, so a clash found here leaves the folder
    // untouched.
    for (const ProjectFile& file : files.value())
        if (path_present(root / file.path))
            return fail(config_text("Target file already exists; creation stopped to avoid overwriting it: " +
                                    (root / file.path).string()));

    WrittenFiles written(root);
    for (const ProjectFile& file : files.value()) {
        if (auto ok = written.write(file); !ok) {
            written.take_back();
            return fail(ok.error().display_text());
        }
    }
    return std::move(files).value();
}

// _exit skips exit handlers, static destructors and the flushing of stdio, so buffered output has
// to be pushed out by hand first.
void flush_and_exit() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
}

}  // namespace

std::string project_create(AppState& state, const CreateProjectInput& input) {
    auto files = create_under_lock(state, input);
    return files ? success_answer(files.value()) : failure_answer(files.error());
}

Result<void> project_restart(const ProjectRestartHooks& hooks) {
    if (auto ok = require_desktop_permission(); !ok) return ok;
    auto engine = hooks.engine_path ? hooks.engine_path() : current_executable_path();
    if (!engine) return fail(DesktopError::io_text("the system does not tell the running program's path").display_text());
    char folder[PATH_MAX];
    // Fails when the folder has been removed or its path does not fit the buffer, and errno then
    // gives the reason.
    if (!::getcwd(folder, sizeof folder)) return fail(DesktopError::io(errno).display_text());
    // Refused before the clean-up, which cannot be undone.
    if (::access(engine->c_str(), X_OK) != 0) return fail(DesktopError::io(errno).display_text());

    // Once this has run, a failed spawn is the one error left to return, and this engine then
    // carries on with its clean-up already done.
    if (hooks.exit_cleanup) hooks.exit_cleanup();
    ChildSpec spec;
    spec.program = engine->string();
    spec.args = {"run", folder};
    spec.environment = current_environment();
    int pid = -1;
    // The error number comes back as the return value, so it is used here in place of errno.
    if (const int rc = child_spawn_detached(spec, pid); rc != 0) return fail(DesktopError::io(rc).display_text());
    if (hooks.exit_now)
        hooks.exit_now();
    else
        flush_and_exit();
    // Reached only when an exit_now hook returns, since flush_and_exit does not.
    return {};
}

void register_project_commands(CommandDispatcher& dispatcher, AppState& state, ProjectRestartHooks hooks) {
    // Arguments that cannot be decoded reject the call, whereas a failure inside project_create
    // comes back as an ordinary answer with `error` set to true.
    dispatcher.set_handler("project_create", immediate([&state](const CommandCall& call) -> Result<std::string> {
                               auto input = decode_create_project_input(call.args);
                               if (!input) return fail(std::move(input).error());
                               return project_create(state, input.value());
                           }));
    auto shared = std::make_shared<const ProjectRestartHooks>(std::move(hooks));
    // Takes the responder itself instead of using `immediate`, because a restart that works must
    // send no answer.
    dispatcher.set_handler("project_restart", [shared](const CommandCall&, const CommandResponder& responder) {
        // Started: the process ends and the page gets no answer.
        if (auto started = project_restart(*shared); !started) responder.fail_with(std::move(started).error());
    });
}

}  // namespace qv
