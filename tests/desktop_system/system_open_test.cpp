// Opening addresses and files with the user's programs, showing a file in
// the file manager and finding the Documents folder, against handlers that
// this test registers in its private home (run by run_isolated.sh): a
// recording program set as the default in mimeapps.list, and a recording
// file manager on the private session bus.
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/commands/info_commands.h"
#include "app/commands/opener_commands.h"
#include "platform/child_process.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path home() { return std::getenv("HOME"); }

// A missing file gives no lines. The waiting below relies on this, because the log does not exist
// until the recorder first runs.
std::vector<std::string> lines_of(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines of `path` once it holds `count` of them, waiting a few seconds
// at most.
std::vector<std::string> wait_for_lines(const fs::path& path, std::size_t count) {
    // 1000 rounds of 10 ms make about ten seconds of sleep. When the time runs out, the lines
    // present are returned all the same, so the caller's comparison shows what did arrive.
    for (int i = 0; i < 1000 && lines_of(path).size() < count; ++i) std::this_thread::sleep_for(10ms);
    return lines_of(path);
}

// Nothing is escaped here; a path with a blank must be passed with %20 already in it.
std::string file_uri(const fs::path& path) { return "file://" + path.string(); }

// The recorder is installed once for the suite and the log is removed before each test, so a test
// starts with no lines and can take a missing log as proof that nothing was opened.
class SystemOpenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_NE(std::getenv("QV_TEST_ISOLATED_HOME"), nullptr) << "run through run_isolated.sh";
        const fs::path recorder = home() / "record.sh";
        // The script appends one line for each argument. Appending matters because every opening
        // starts the script anew: three addresses in three starts leave three lines.
        std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened_log().string() << "'\n";
        fs::permissions(recorder, fs::perms::owner_all);
        const fs::path applications = home() / ".local/share/applications";
        // Output streams create no folders, so .local/share/applications and .config must exist
        // before the suite starts.
        std::ofstream(applications / "recorder.desktop")
            << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string()
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;text/plain;inode/directory;\n";
        // The entry above only offers the recorder for these types; this list makes it the
        // default. Folders are included for the reveal test that falls back to opening one.
        std::ofstream(home() / ".config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/http=recorder.desktop\n"
               "x-scheme-handler/https=recorder.desktop\ntext/plain=recorder.desktop\n"
               "inode/directory=recorder.desktop\n";
    }

    void SetUp() override { fs::remove(opened_log()); }

    static fs::path opened_log() { return home() / "opened.log"; }
};

TEST_F(SystemOpenTest, OpensHttpAddressesWithTheDefaultBrowser) {
    // The query and fragment must survive, and an upper-case scheme is accepted and passed on as
    // written.
    const std::string sent[] = {"https://example.com/a?b=1#c", "HTTPS://example.com/Up", " http://127.0.0.1:8080/x "};
    for (const std::string& url : sent) {
        auto opened = app_open_url(url);
        EXPECT_TRUE(opened) << url << ": " << opened.error();
    }
    // The page's text, without the blanks around it.
    const std::vector<std::string> received = {"https://example.com/a?b=1#c", "HTTPS://example.com/Up",
                                               "http://127.0.0.1:8080/x"};
    // Each address starts a process of its own and these may write in any order, so both lists are
    // sorted before they are compared.
    auto lines = wait_for_lines(opened_log(), 3);
    std::sort(lines.begin(), lines.end());
    auto want = received;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines, want);
}

TEST_F(SystemOpenTest, RefusesAddressesThatAreNotWebPages) {
    struct Case {
        std::string url;
        std::string message;
    };
    // Three different refusals: an address with another scheme, one without a scheme, which
    // already fails to parse, and one that is empty once its blanks are gone.
    const Case cases[] = {
        {"javascript:alert(1)", "URL must start with http:// or https://"},
        {"file:///etc/passwd", "URL must start with http:// or https://"},
        {"mailto:someone@example.com", "URL must start with http:// or https://"},
        {"ftp://example.com/", "URL must start with http:// or https://"},
        {"www.example.com", "Parse URL failed: relative URL without a base"},
        {" \t ", "URL cannot be empty"},
    };
    for (const Case& c : cases) {
        auto opened = app_open_url(c.url);
        ASSERT_FALSE(opened) << c.url;
        EXPECT_EQ(opened.error(), c.message);
    }
    // There is no line to wait for, so a recorder started by mistake gets 100 ms to write before
    // the log's absence is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(opened_log()));
}

TEST_F(SystemOpenTest, OpensDocumentsButNotProgramsOrLaunchers) {
    const fs::path notes = home() / "notes.txt";
    std::ofstream(notes) << "hello";
    ASSERT_TRUE(app_open_path(notes.string()));
    // A local file reaches the program as its path.
    EXPECT_EQ(wait_for_lines(opened_log(), 1), std::vector<std::string>{notes.string()});

    // The three refused files differ on purpose: tool.txt is executable under a document's name,
    // App.Desktop is a launcher with capitals in its suffix and no execute permission, and run.sh
    // has neither execute permission nor a #! line.
    const fs::path program = home() / "tool.txt";
    std::ofstream(program) << "#!/bin/sh\n";
    fs::permissions(program, fs::perms::owner_all);
    const fs::path launcher = home() / "App.Desktop";
    std::ofstream(launcher) << "[Desktop Entry]\nType=Application\nExec=/bin/true\n";
    const fs::path script = home() / "run.sh";
    std::ofstream(script) << "echo hi\n";
    for (const fs::path& refused : {program, launcher, script}) {
        auto opened = app_open_path(refused.string());
        ASSERT_FALSE(opened) << refused;
        EXPECT_EQ(opened.error(), kOpenPathRunsProgram);
    }
    auto missing = app_open_path((home() / "missing.txt").string());
    ASSERT_FALSE(missing);
    // Only the start of the message is compared; the reason after it is left open.
    EXPECT_EQ(missing.error().rfind("Open path failed: ", 0), 0u) << missing.error();
    auto blank = app_open_path("  ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "Path cannot be empty");
    // The one line is still that of notes.txt, so none of the refused files reached the recorder.
    EXPECT_EQ(lines_of(opened_log()).size(), 1u);
}

// Before the stand-in file manager runs: the item's folder is opened.
TEST_F(SystemOpenTest, RevealWithoutAFileManagerOpensTheFolder) {
    fs::create_directories(home() / "shown");
    std::ofstream(home() / "shown/item.txt") << "";
    ASSERT_TRUE(app_reveal_path((home() / "shown/item.txt").string()));
    // The recorder is also the default for folders, so it receives the folder that holds the item,
    // as a plain path.
    EXPECT_EQ(wait_for_lines(opened_log(), 1), std::vector<std::string>{(home() / "shown").string()});

    auto missing = app_reveal_path((home() / "shown/none").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Reveal path failed: No such file or directory (os error 2)");
}

TEST_F(SystemOpenTest, RevealAsksTheFileManagerToSelectTheItem) {
    const fs::path log = home() / "shown.log";
    const fs::path ready = home() / "file-manager-ready";
    fs::remove(log);
    fs::remove(ready);
    ChildSpec spec;
    spec.program = "/usr/bin/python3";  // Debian's, which has python3-dbus
    spec.args = {QV_FILE_MANAGER_STANDIN, log.string(), ready.string()};
    // The child gets the whole environment of the test, which includes the address of the private
    // session bus.
    for (char** entry = environ; *entry; ++entry) spec.environment.emplace_back(*entry);
    ChildStart manager;
    ASSERT_EQ(child_spawn(spec, manager), 0);
    for (int i = 0; i < 1000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(ready));

    fs::create_directories(home() / "a folder");
    std::ofstream(home() / "a folder/item.txt") << "";
    const fs::path before = fs::current_path();
    // The current folder belongs to the whole process, so it is put back right after the call and
    // before any check.
    fs::current_path(home());
    auto shown = app_reveal_path("a folder/item.txt");  // taken from the current folder
    fs::current_path(before);
    EXPECT_TRUE(shown) << shown.error();
    // The relative path arrives as a full address with the blank as %20, since another process
    // cannot know this one's current folder.
    EXPECT_EQ(wait_for_lines(log, 1), std::vector<std::string>{file_uri(home() / "a%20folder/item.txt")});
    EXPECT_FALSE(fs::exists(opened_log()));

    // The descriptor identifies the child for both the signal and the wait, so it is closed last;
    // the wait also collects the ended process.
    pidfd_signal(manager.pidfd, SIGTERM);
    ChildExit exit;
    child_wait(manager.pidfd, exit);
    close_descriptor(manager.pidfd);
}

TEST_F(SystemOpenTest, DocumentsFolderComesFromUserDirsElseHome) {
    // GLib keeps a folder that a reload no longer finds: the unset case first.
    std::ofstream(home() / ".config/user-dirs.dirs") << "XDG_MUSIC_DIR=\"$HOME/Music\"\n";
    // GLib reads user-dirs.dirs once and keeps the result, so every rewrite of the file needs a
    // reload before the next question.
    g_reload_user_special_dirs_cache();
    auto unset = app_documents_dir();
    ASSERT_TRUE(unset) << unset.error();
    EXPECT_EQ(unset.value(), home().string());

    // $HOME is expanded in the answer, and the test never creates Papers: the configured path is
    // expected even without a folder there.
    std::ofstream(home() / ".config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
    g_reload_user_special_dirs_cache();
    auto papers = app_documents_dir();
    ASSERT_TRUE(papers) << papers.error();
    EXPECT_EQ(papers.value(), (home() / "Papers").string());
}

}  // namespace
}  // namespace qv
