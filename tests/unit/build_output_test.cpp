// Outputs of the packaging commands: temporary names, replacing an output
// through its backup, and the configuration of a project folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bundle/build_output.h"
#include "bundle/project_config.h"
#include "temp_project.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Binary mode here and in write keeps the bytes exactly as they are, so comparisons see no newline
// conversion.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
// before the code under test looks at it. Existing content is replaced.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The tag becomes part of the ending: a package ends in the tag plus ".qvr", while an executable
// ends in the tag alone.
TEST(BuildOutput, TemporaryNamesAreHiddenAndCarryTheProcessAndTag) {
    const std::string pid = std::to_string(::getpid());
    const fs::path package = build_temp_package_path("/out/dist", "Notes", "tmp");
    EXPECT_EQ(package.parent_path(), "/out/dist");
    const std::string name = package.filename().string();
    EXPECT_TRUE(name.starts_with(".Notes.qv-build-" + pid + "-")) << name;
    EXPECT_TRUE(name.ends_with(".tmp.qvr")) << name;
    const std::string stamp = name.substr((".Notes.qv-build-" + pid + "-").size());
    // The stamp is the text between the prefix and the next dot, so "123.tmp.qvr" would yield 123.
    // It is parsed with stoull because values of this size need 64 bits, and a stamp that does not
    // start with a number would throw and fail the test.
    EXPECT_GT(std::stoull(stamp.substr(0, stamp.find('.'))), 1'600'000'000'000'000'000ULL);

    const std::string exe = build_temp_exe_path("/out/dist", "Notes", "old").filename().string();
    EXPECT_TRUE(exe.starts_with(".Notes.qv-build-" + pid + "-")) << exe;
    EXPECT_TRUE(exe.ends_with(".old")) << exe;
}

// A missing file counts as success, so callers can clear leftovers without checking first. The
// second argument is the caller's own wording, which starts the error message, followed by the
// path and the system's reason.
TEST(BuildOutput, RemoveFileIfExists) {
    test::TempProject dir;
    const fs::path missing = dir.root() / "missing";
    EXPECT_TRUE(remove_file_if_exists(missing, "Failed to remove stale QVR temporary file").ok());
    EXPECT_FALSE(fs::exists(missing));

    const fs::path stale = dir.root() / "stale";
    write(stale, "x");
    EXPECT_TRUE(remove_file_if_exists(stale, "Failed to remove stale QVR temporary file").ok());
    EXPECT_FALSE(fs::exists(stale));

    // A folder, even an empty one, must be refused and not removed in place of a file.
    const fs::path folder = dir.root() / "folder";
    fs::create_directories(folder);
    auto refused = remove_file_if_exists(folder, "Failed to remove stale QVR backup file");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display_text(), "Bundle error: Failed to remove stale QVR backup file: " +
                                                  folder.string() + ": Is a directory (os error 21)");
}

TEST(BuildOutput, ReplaceOutputFileMovesTheNewOutputInPlace) {
    // Runs once without an earlier output and once with one. Both must end alike: the new text in
    // place, and neither the temporary file nor the backup left.
    for (const bool had_output : {false, true}) {
        test::TempProject dir;
        const fs::path temporary = dir.root() / ".app.tmp", final_path = dir.root() / "app",
                       backup = dir.root() / ".app.old";
        write(temporary, "new");
        if (had_output) write(final_path, "old");
        ASSERT_TRUE(replace_output_file(temporary, final_path, backup).ok());
        EXPECT_EQ(read_all(final_path), "new");
        EXPECT_FALSE(fs::exists(temporary));
        EXPECT_FALSE(fs::exists(backup));
    }
}

// The replacement has two moves, old output to backup and then new output to its final place. This
// test makes the second one fail and expects the first to be undone.
TEST(BuildOutput, AFailedMovePutsTheOldOutputBack) {
    test::TempProject dir;
    const fs::path final_path = dir.root() / "app", backup = dir.root() / ".app.old";
    write(final_path, "old");
    // The new output is gone before its move: the move fails after the
    // old output was moved away.
    auto failed = replace_output_file(dir.root() / ".app.tmp", final_path, backup);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display_text(), "Bundle error: Failed to write final output file: " +
                                                 final_path.string() + ": No such file or directory (os error 2)");
    // The old text is back under its own name and the backup name is free again, so the backup was
    // moved back and not copied.
    EXPECT_EQ(read_all(final_path), "old");
    EXPECT_FALSE(fs::exists(backup));
}

TEST(BuildOutput, AFailedBackupTouchesNothing) {
    test::TempProject dir;
    const fs::path temporary = dir.root() / ".app.tmp", final_path = dir.root() / "app";
    write(temporary, "new");
    write(final_path, "old");
    // The backup's folder does not exist, so the first move fails before anything has changed. The
    // message names the final path, the file being moved, and not the backup path.
    auto failed = replace_output_file(temporary, final_path, dir.root() / "no-folder" / ".app.old");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display_text(), "Bundle error: Failed to back up old executable before replacement: " +
                                                 final_path.string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(read_all(final_path), "old");
    EXPECT_EQ(read_all(temporary), "new");
}

TEST(ProjectConfig, ReadsAppJsonOrMakesOneBesideIndexHtml) {
    test::TempProject with_config;
    // The entry differs from the index.html beside it, and both files exist, so this checks that
    // an app.json is read when there is one.
    write(with_config.root() / "app.json", R"({"app": {"name": "Notes", "entry": "page.html"}})");
    write(with_config.root() / "index.html", "<p>");
    auto read = load_project_config(with_config.root());
    ASSERT_TRUE(read.ok()) << read.error().display_text();
    EXPECT_EQ(read->app.name, "Notes");
    // main.qv is created only along with a new app.json. Reading an existing configuration must
    // not add files to the project.
    EXPECT_FALSE(fs::exists(with_config.root() / "main.qv"));

    test::TempProject page_only;
    // With a page alone, loading writes to the folder: app.json from the template and an empty
    // main.qv. The returned configuration has index.html as its entry.
    write(page_only.root() / "index.html", "<p>");
    auto made = load_project_config(page_only.root());
    ASSERT_TRUE(made.ok()) << made.error().display_text();
    EXPECT_EQ(read_all(page_only.root() / "app.json"), app_json_template_text());
    EXPECT_EQ(read_all(page_only.root() / "main.qv"), "");
    EXPECT_EQ(made->app.entry, "index.html");
}

TEST(ProjectConfig, RefusalsNameTheFolderOrTheFile) {
    test::TempProject empty;
    // A folder named app.json does not count as a configuration, and there is no index.html
    // either, so the error is the one for a folder with neither.
    fs::create_directories(empty.root() / "app.json");  // not a regular file
    auto neither = load_project_config(empty.root());
    ASSERT_FALSE(neither.ok());
    EXPECT_EQ(neither.error().display_text(),
              "Configuration error: The current directory contains neither app.json nor index.html: " +
                  empty.root().string());

    test::TempProject broken;
    write(broken.root() / "app.json", "{");
    // The page is there to show that a broken app.json is reported as a JSON error, without
    // falling back to making a new configuration from index.html.
    write(broken.root() / "index.html", "<p>");
    auto refused = load_project_config(broken.root());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), DesktopErrorKind::Json);
}

}  // namespace
}  // namespace qv
