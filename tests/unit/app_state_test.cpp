// The running application's records: the launch words, the poisoned lock,
// the start-up error state and its configuration, and the temporary folders
// copies of an application run from.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <variant>
#include <vector>

#include "app/state/app_state.h"
#include "app/state/error_state.h"
#include "app_test_support.h"

namespace qv {
namespace {

using namespace app_test;

// Small records of the running application are built and inspected directly, without a window or a
// worker. The lock test throws while holding the state and then expects later locks to fail; the
// error-state test builds a state from a message and compares its fields; the folder test follows
// one temporary folder from creation to the end of its last guard. That last test changes
// XDG_RUNTIME_DIR for the whole process and unsets it at its end.
TEST(AppState, LaunchKindsPrintTheirWords) {
    const std::vector<std::pair<LaunchKind, std::string_view>> words = {
        {LaunchKind::Embedded, "QVR/Bundle embedded in executable"},
        {LaunchKind::ExternalQvr, "external QVR"},
        {LaunchKind::ProjectDirectory, "development directory"},
        {LaunchKind::BuiltInPage, "built-in page"},
    };
    for (const auto& [kind, word] : words) EXPECT_EQ(launch_kind_word(kind), word);
}

TEST(AppState, AFailureUnderTheLockPoisonsItAndLeavesTheRecord) {
    AppState state;
    // The guard is a temporary that ends with this statement, so the lock is free again for the
    // block below.
    lock_app_state(state).value()->app_args = {"kept"};
    try {
        auto runtime = lock_app_state(state);
        (*runtime)->app_args.push_back("half");
        // Unwinding destroys the guard before the handler runs, and a guard destroyed by an
        // exception is what poisons the lock.
        throw std::runtime_error("failed while holding the lock");
    } catch (const std::runtime_error&) {
    }
    // The second round shows that reporting the poison does not clear it.
    for (int i = 0; i < 2; ++i) {
        auto again = lock_app_state(state);
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error().display_text(), "Runtime error: desktop runtime state lock is poisoned");
    }
}

TEST(AppState, TheErrorStateShowsThePageInItsOwnConfiguration) {
    const AppJson config = error_page_app_json();
    EXPECT_EQ(config.app.title, "QV App Error");
    EXPECT_EQ(config.app.entry, "__qv_error__/error.html");
    EXPECT_EQ(config.app.main.kind, AppMain::Kind::Disabled);
    EXPECT_TRUE(config.resources.empty() && config.exclude.empty());
    EXPECT_EQ(config.dev, (DevConfig{.watch = true, .delay = 500, .devtools = false, .console = true}));
    EXPECT_EQ(config.window, WindowConfig{});
    EXPECT_EQ(config.window.width, 800u);
    EXPECT_EQ(config.window.height, 500u);

    // The message holds <, > and & so that the two copies can be told apart: error_message keeps
    // it raw, the page carries it escaped.
    const AppRuntime state = project_error_state("/projects/one", "app.json <broken> & more");
    EXPECT_EQ(state.project_root, "/projects/one");
    ASSERT_TRUE(std::holds_alternative<DirectorySource>(state.source));
    EXPECT_EQ(std::get<DirectorySource>(state.source).root, "/projects/one");
    EXPECT_EQ(state.launch_kind, LaunchKind::ProjectDirectory);
    EXPECT_TRUE(state.app_args.empty());
    EXPECT_FALSE(state.local_service || state.vm_worker || state.vm_folder);
    EXPECT_EQ(state.error_message, "app.json <broken> & more");
    ASSERT_TRUE(state.error_page);
    EXPECT_NE(state.error_page->find("<title>QV App failed to start</title>"), std::string::npos);
    EXPECT_NE(state.error_page->find("app.json &lt;broken&gt; &amp; more"), std::string::npos);

    // Window, delay and title all differ from the error configuration. The first two must survive
    // into the new state, while the title goes back to the error page's own.
    AppJson previous = config;
    previous.window.width = 1200;
    previous.window.height = 800;
    previous.dev.delay = 90;
    previous.app.title = "Mine";
    const AppRuntime kept = project_error_state_keeping("/projects/one", "again", previous);
    EXPECT_EQ(kept.config.window, previous.window);
    EXPECT_EQ(kept.config.dev, previous.dev);
    EXPECT_EQ(kept.config.app.title, "QV App Error");
}

TEST(AppState, TemporaryFoldersAreTheOwnersAndGoWithTheLastGuard) {
    ScratchFolder runtime_dir;
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.path.c_str(), 1);
    EXPECT_EQ(temp_dir_root(), runtime_dir.path);

    auto made = TempDirGuard::create(vm_temp_prefix(), "exhausted");
    ASSERT_TRUE(made.ok()) << made.error().display_text();
    // Copied out now, because made is replaced by an empty guard further down and the path is
    // still needed to look for the folder.
    const fs::path folder = made->path();
    EXPECT_EQ(folder.parent_path(), runtime_dir.path);
    const std::string name = folder.filename().string();
    // With process id 4321 the name is qv-app-vm-4321- followed by six more characters.
    const std::string prefix = "qv-app-vm-" + std::to_string(::getpid()) + "-";
    EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
    EXPECT_EQ(name.size(), prefix.size() + 6);
    struct stat info{};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask keeps the set-id and sticky bits as well, so this demands exactly owner-only access
    // and no special bits.
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    {
        TempDirGuard copy = made.value();
        EXPECT_EQ(copy.holders(), 2);
        fs::create_directories(folder / "a" / "b");
        std::ofstream(folder / "a" / "b" / "file") << "x";
        // Overwriting made gives up its hold and the count drops from 2 to 1, so the folder stays
        // until copy leaves the block.
        made = TempDirGuard();
        EXPECT_TRUE(fs::is_directory(folder)) << "a copy still holds it";
    }
    // The nested folders and the file went too, so the last guard removes the tree and not just an
    // empty folder.
    EXPECT_FALSE(fs::exists(folder));

    ::setenv("XDG_RUNTIME_DIR", "", 1);
    // An empty variable counts as unset and falls back to the system's temporary folder.
    EXPECT_EQ(temp_dir_root(), fs::temp_directory_path());
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(temp_dir_root(), fs::temp_directory_path());

    ::setenv("XDG_RUNTIME_DIR", (runtime_dir.path / "missing").c_str(), 1);
    // A missing root is not created: the system's error comes back, not the text passed for
    // running out of names.
    auto refused = TempDirGuard::create("qv-app-vm-", "exhausted");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display_text(), "I/O error: No such file or directory (os error 2)");
    ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(AppState, ServerFolderNamesCarryTheSlugOfTheName) {
    // Length and replacement go by character, not by byte: é and ü take two bytes each in UTF-8
    // yet become one underscore each. The limit is 32 characters, so after 31 letters just the
    // first of the two Japanese characters still fits.
    const std::vector<std::pair<std::string, std::string>> slugs = {
        {"My App-2", "My_App-2"},
        {"", "app"},
        {"é/ü", "___"},
        {std::string(40, 'n'), std::string(32, 'n')},
        {std::string(31, 'n') + "日本", std::string(31, 'n') + "_"},
    };
    for (const auto& [name, slug] : slugs) {
        EXPECT_EQ(server_folder_slug(name), slug) << name;
        EXPECT_EQ(server_temp_prefix(name), "qv-app-server-" + slug + "-");
    }
}

}  // namespace
}  // namespace qv
