// One application's resources through each of the four sources: the same
// paths read the same bytes, and existence agrees with reading.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bundle/app_source.h"
#include "qvr_fixture.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Four files are written to a folder, a zip package, an embedded table and an in-memory page list,
// and each form is wrapped in an AppSource so the same assertions run over all four. SetUp builds
// everything from this one list, so a file added here reaches each source and each expected
// listing. The variant index of a source labels failures and picks its expected error text. Tests
// about real folders take sources_[0] and change the disk after SetUp.
const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"app.json", "{}"}, {"index.html", "<h1>hi</h1>"}, {"assets/app.js", "run()"}, {"assets/img/logo.png", "\x89PNG"}};

class AppSourceTest : public ::testing::Test {
protected:
    // The folder is written file by file, while the zip entries, table and page list are gathered
    // in memory and turned into sources at the end.
    void SetUp() override {
        dir_ = make_temp_dir();
        root_ = dir_ / "project";
        for (const auto& [path, bytes] : kFiles) {
            // An ofstream does not create missing folders, so the parent comes first; for app.json
            // the parent is root_ itself.
            fs::create_directories((root_ / path).parent_path());
            std::ofstream(root_ / path, std::ios::binary) << bytes;
        }
        // The package needs its manifest besides the files. It is not in kFiles, and the listing
        // test expects it to stay out of the package's listing.
        std::vector<ZipEntrySpec> entries{{"qvr.json", qvr_manifest_json()}};
        // The table opens with the number of entries as four little-endian bytes, followed by one
        // entry per file.
        std::string table = little_endian(kFiles.size(), 4);
        auto pages = std::make_shared<std::vector<BuiltInPage>>();
        for (const auto& [path, bytes] : kFiles) {
            entries.push_back({path, bytes});
            table += table_entry(path, bytes);
            pages->push_back({path, bytes});
        }
        auto package = qvr_open_bytes(zip_bytes(entries, dir_), dir_ / "app.qvr");
        auto bundle = exe_bundle_parse(table);
        ASSERT_TRUE(package && bundle);
        // The folder must stay first, because the folder tests reach it as sources_[0].
        sources_ = {DirectorySource{root_}, std::make_shared<const ExeBundle>(std::move(bundle.value())),
                    package.value(), BuiltInSource(pages)};
    }
    // remove_all deletes symbolic links without following them, so the looping link one test makes
    // does not trap it.
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    fs::path root_;
    std::vector<AppSource> sources_;
};

TEST_F(AppSourceTest, EverySourceReadsTheSameBytesAndAgreesOnExistence) {
    for (const AppSource& source : sources_) {
        const std::size_t variant = source.index();
        std::vector<std::string> expected;
        for (const auto& [path, bytes] : kFiles) {
            auto read = app_source_read(source, path);
            ASSERT_TRUE(read) << variant << " " << path << ": " << read.error().display_text();
            EXPECT_EQ(read.value(), bytes) << variant;
            EXPECT_TRUE(app_source_exists(source, path)) << variant << " " << path;
            expected.push_back(path);
        }
        // kFiles is not in name order: sorted, index.html moves from second place to last, behind
        // the two assets paths.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(app_source_list_files(source), expected) << variant;
        // The first path names a file that does exist on disk, since root_ is the project folder
        // inside dir_; its refusal therefore comes from the path and not from absence.
        for (const std::string path : {"../project/index.html", "/index.html", "C:\\index.html", "", "assets",
                                       "missing.html"}) {
            // Comparing both answers first shows a disagreement as such; the next check then
            // settles that both are negative.
            EXPECT_EQ(app_source_exists(source, path), app_source_read(source, path).ok()) << variant << " " << path;
            EXPECT_FALSE(app_source_exists(source, path)) << variant << " " << path;
        }
        auto unsafe = app_source_read(source, "a/../../index.html");
        ASSERT_FALSE(unsafe);
        EXPECT_EQ(unsafe.error().display_text(),
                  "Bundle error: Resource paths containing .. cannot be read: a/../../index.html");
    }
}

TEST_F(AppSourceTest, EachSourceNamesAMissingFileInItsOwnWords) {
    // Looked up by variant index, so the texts follow the order of AppSource's alternatives. The
    // folder passes on the system's error, while the other three quote the path.
    const std::string expected[] = {
        "I/O error: No such file or directory (os error 2)",
        "Bundle error: Bundle file does not exist: missing.html",
        "Bundle error: QVR resource does not exist: missing.html",
        "Bundle error: Embedded resource does not exist: missing.html",
    };
    for (const AppSource& source : sources_) {
        auto read = app_source_read(source, "missing.html");
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().display_text(), expected[source.index()]);
    }
}

// Links are judged by where they lead: targets outside the root are neither listed nor found,
// targets inside can be read but add no second name to the listing.
TEST_F(AppSourceTest, AFolderIsListedByRealPathsInsideTheRoot) {
    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "secret.txt") << "s";
    fs::create_directory_symlink(outside, root_ / "escape");
    fs::create_symlink(outside / "secret.txt", root_ / "secret_link.txt");
    fs::create_symlink(root_ / "index.html", root_ / "assets" / "home.html");
    // A walk that followed this link without noticing the repeat would not end.
    fs::create_directory_symlink(root_, root_ / "assets" / "loop");  // back up the tree
    fs::create_directories(root_ / "dist");
    std::ofstream(root_ / "dist" / "app.qvr") << "old";
    EXPECT_EQ(app_source_list_files(sources_[0]),
              (std::vector<std::string>{"app.json", "assets/app.js", "assets/img/logo.png", "dist/app.qvr",
                                        "index.html"}));
    EXPECT_FALSE(app_source_exists(sources_[0], "escape/secret.txt"));
    EXPECT_FALSE(app_source_exists(sources_[0], "secret_link.txt"));
    EXPECT_TRUE(app_source_exists(sources_[0], "assets/home.html"));
    // Each assets/loop step leads back to the root, so the path comes down to index.html.
    EXPECT_TRUE(app_source_exists(sources_[0], "assets/loop/assets/loop/index.html"));
    EXPECT_TRUE(app_source_list_files(DirectorySource{dir_ / "none"}).empty());
}

// Opening a FIFO for reading normally blocks until a writer appears, so a source that simply
// opened the path would hang here instead of failing.
TEST_F(AppSourceTest, AFolderServesOnlyRegularFiles) {
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
    const struct {
        const char* path;
        const char* error;
    } cases[] = {
        {"pipe", "I/O error: Invalid argument (os error 22)"},
        {"assets", "I/O error: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        auto read = app_source_read(sources_[0], c.path);
        ASSERT_FALSE(read) << c.path;
        EXPECT_EQ(read.error().display_text(), c.error);
        EXPECT_FALSE(app_source_exists(sources_[0], c.path));
    }
}

TEST_F(AppSourceTest, FolderReadsHaveNoSizeCap) {
    const fs::path big = root_ / "video.bin";
    std::ofstream(big).close();
    // truncate needs an existing file, hence the empty one above. It extends it to 130 MiB,
    // 136314880 bytes, without writing any data.
    ASSERT_EQ(::truncate(big.c_str(), 130 << 20), 0);
    auto read = app_source_read(sources_[0], "video.bin");
    ASSERT_TRUE(read);
    EXPECT_EQ(read.value().size(), std::size_t{130} << 20);
}

}  // namespace
}  // namespace qv::test
