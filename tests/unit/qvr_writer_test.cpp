// Packing project folders: which files go in, the refusals, and a ZIP image
// that is the same for the same folder, read back by our reader and by
// Python's zipfile.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bundle/app_json.h"
#include "bundle/qvr_package.h"
#include "bundle/qvr_writer.h"
#include "qvr_fixture.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// The project folder sits one level below the temporary directory, so a test can put an outside
// file, the finished package or a second copy of the project beside it without those being packed.
class QvrWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir();
        root_ = dir_ / "project";
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Creates missing parent folders and replaces a file that already exists, so a test may put
    // the same path again with other contents. Binary mode keeps the bytes exactly as given.
    void put(const std::string& path, const std::string& bytes) {
        fs::create_directories((root_ / path).parent_path());
        std::ofstream(root_ / path, std::ios::binary) << bytes;
    }
    // Extends an empty file to `size` with truncate, so it reads as zeros without its bytes being
    // written. That makes the size limits cheap to reach. A failed ASSERT leaves only this helper;
    // the calling test goes on.
    void sparse(const std::string& path, std::uint64_t size) {
        put(path, "");
        ASSERT_EQ(::truncate((root_ / path).c_str(), static_cast<off_t>(size)), 0);
    }
    // Packs with `app_json` written as the project's app.json.
    Result<PackResult, DesktopError> pack(const std::string& app_json) {
        // The descriptor must be on disk as well as parsed, because app.json is itself one of the
        // packed files.
        put("app.json", app_json);
        auto config = parse_app_json(app_json);
        EXPECT_TRUE(config) << config.error().display_text();
        if (!config) return fail(config.error());
        return pack_project(root_, config.value());
    }
    // Turns success and refusal into one comparable string: the packed paths in their order,
    // separated by spaces, or the error text. A change in order therefore fails a test just as a
    // missing file does.
    std::string outcome(const std::string& app_json) {
        auto packed = pack(app_json);
        if (!packed) return packed.error().display_text();
        std::string files;
        for (const auto& f : packed.value().files) files += (files.empty() ? "" : " ") + f;
        return files;
    }

    fs::path dir_;
    fs::path root_;
};

const char* kDefaultProject = R"({"resources": ["app.json", "index.html", "assets/**"]})";

TEST_F(QvrWriterTest, TheDefaultProjectPacksItsFilesAfterTheDescriptorInByteOrder) {
    put("index.html", "<h1>hello</h1>");
    put("assets/app.js", "start();");
    // The length is given because the bytes include a NUL; without it the string would end after
    // the four bytes before it.
    put("assets/img/logo.png", std::string("\x89PNG\0\1", 6));
    // Neither .qv file matches a pattern of the default project, yet both are expected in the
    // package, while notes.txt is not.
    put("main.qv", "print(1)");
    put("server.qv", "serve()");
    put("notes.txt", "not a resource");
    auto packed = pack(kDefaultProject);
    ASSERT_TRUE(packed) << packed.error().display_text();
    const std::vector<std::string> expected{"app.json", "assets/app.js", "assets/img/logo.png", "index.html",
                                            "main.qv", "server.qv"};
    EXPECT_EQ(packed.value().files, expected);
    const std::string& image = packed.value().bytes;
    // A ZIP local header has 30 fixed bytes, then the name: 30 + 8 for `qvr.json` gives 38. The
    // descriptor must be the first entry.
    ASSERT_GE(image.size(), 38u);
    EXPECT_EQ(image.substr(0, 4), std::string("PK\x03\x04", 4));
    EXPECT_EQ(image.substr(30, 8), "qvr.json");

    auto opened = qvr_open_bytes(image, "project.qvr");
    ASSERT_TRUE(opened) << opened.error().display_text();
    // The descriptor is missing from the resource list, though it can still be read by name below.
    EXPECT_EQ(qvr_list_resources(*opened.value()), expected);
    for (const auto& path : expected)
        EXPECT_EQ(qvr_read_resource(*opened.value(), path, 1 << 20).value(), file_bytes(root_ / path)) << path;
    EXPECT_EQ(qvr_read_resource(*opened.value(), "qvr.json", 1 << 20).value(),
              "{\n  \"format\": \"qvr\",\n  \"format_version\": 1,\n  \"qv_version\": \"1.1.3\",\n"
              "  \"qv_min_version\": \"1.1.3\"\n}");

    // Every entry as an independent reader sees it.
    std::ofstream(dir_ / "p.qvr", std::ios::binary) << image;
    const auto listing = run_child("/usr/bin/python3", {"-c", R"(
import sys, zipfile
for i in zipfile.ZipFile(sys.argv[1]).infolist():
    print(i.filename, i.compress_type, i.date_time, oct(i.external_attr >> 16), i.create_system, len(i.extra), i.flag_bits & 1)
)", (dir_ / "p.qvr").string()});
    ASSERT_EQ(listing.status, 0) << listing.err;
    // Compression method 8 is deflate, creator system 3 is Unix, and the mode is a regular file
    // with 0644, whatever the file has on disk. The date is the earliest that ZIP can hold.
    std::string expected_listing = "qvr.json 8 (1980, 1, 1, 0, 0, 0) 0o100644 3 0 0\n";
    for (const auto& path : expected) expected_listing += path + " 8 (1980, 1, 1, 0, 0, 0) 0o100644 3 0 0\n";
    EXPECT_EQ(listing.out, expected_listing);
}

TEST_F(QvrWriterTest, TheSameFolderGivesTheSameBytes) {
    put("index.html", "<h1>same</h1>");
    put("assets/a.js", std::string(100000, 'a'));
    fs::create_directory_symlink(root_ / "assets", root_ / "assets" / "loop");  // a cycle the walk must cut
    auto first = pack(kDefaultProject);
    ASSERT_TRUE(first) << first.error().display_text();
    EXPECT_EQ(first.value().files, (std::vector<std::string>{"app.json", "assets/a.js", "index.html"}));
    // Neither the modification time nor the permissions may reach the image. The file stays
    // readable by its owner, so it can still be packed.
    fs::last_write_time(root_ / "index.html", fs::last_write_time(root_ / "index.html") - std::chrono::hours(50));
    fs::permissions(root_ / "assets" / "a.js", fs::perms::owner_read);
    auto second = pack(kDefaultProject);
    ASSERT_TRUE(second);
    EXPECT_EQ(first.value().bytes, second.value().bytes);
    fs::copy(root_, dir_ / "elsewhere", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // The copied link keeps its old target, the first project's assets folder, so it would lead
    // out of the copy.
    fs::remove(dir_ / "elsewhere" / "assets" / "loop");
    auto config = parse_app_json(kDefaultProject);
    // Called directly because pack() works only on `root_`; app.json came along with the copy.
    auto moved = pack_project(dir_ / "elsewhere", config.value());
    ASSERT_TRUE(moved);
    EXPECT_EQ(first.value().bytes, moved.value().bytes);
}

TEST_F(QvrWriterTest, PatternsExclusionsAndTheOutputFolderDecideTheFiles) {
    put("index.html", "i");
    put("dist/app.qvr", "old package");
    // Differs from `dist` only in case, so the test needs a case-sensitive file system. The first
    // row expects dist/app.qvr to be left out even when named, and Dist/keep.txt to be packed.
    put("Dist/keep.txt", "k");
    put("docs/qvr.json", "{}");
    put("docs/a.md", "a");
    put("docs/b.map", "b");
    put("src/x.js", "x");
    put("src/y.js", "y");
    put("src/deep/z.js", "z");
    const struct {
        std::string app_json;
        std::string outcome;
    } cases[] = {
        {R"({"resources": ["index.html", "dist/app.qvr", "Dist/**"]})", "Dist/keep.txt app.json index.html"},
        {R"({"resources": ["index.html", "docs"], "exclude": ["docs/*.map", "missing.txt", "nothing/**"]})",
         "app.json docs/a.md docs/qvr.json index.html"},
        {R"({"resources": ["src/*.js"]})", "app.json index.html src/x.js src/y.js"},
        {R"({"resources": ["src/**/*.js"], "exclude": ["src/y.js"]})", "app.json index.html src/deep/z.js src/x.js"},
        {R"({"resources": ["src\\deep\\z.js", "src/[xy].js"]})", "app.json index.html src/deep/z.js src/x.js src/y.js"},
        {R"({"resources": ["**"], "exclude": ["dist/**", "src/**", "docs/**", "Dist"]})", "app.json index.html"},
        {R"({"resources": ["index.html", "missing.txt"]})", "Bundle error: Resource file does not exist: missing.txt"},
        {R"({"resources": ["a**b"]})",
         "Bundle error: Pattern syntax error near position "},
        {R"({"resources": ["qvr.json"]})",
         "Bundle error: qvr.json is reserved for QVR internals and cannot be used as a project resource"},
    };
    for (const auto& c : cases) {
        // Written only for the last row, so that the earlier `**` row does not meet a qvr.json at
        // the project root. The one in docs is an ordinary resource.
        if (c.app_json.find("qvr.json\"]") != std::string::npos) put("qvr.json", "{}");
        const std::string got = outcome(c.app_json);
        // A trailing space marks an expected prefix: the position that follows is left open, and
        // the reason is looked for separately.
        if (c.outcome.back() == ' ') {
            EXPECT_EQ(got.rfind(c.outcome, 0), 0u) << got;
            EXPECT_NE(got.find("recursive wildcards must form a single path component"), std::string::npos) << got;
        } else {
            EXPECT_EQ(got, c.outcome) << c.app_json;
        }
    }
}

TEST_F(QvrWriterTest, FilesOutsideTheProjectAndOversizedFilesAreRefused) {
    put("index.html", "i");
    std::ofstream(dir_ / "outside.txt") << "secret";
    fs::create_symlink(dir_ / "outside.txt", root_ / "leak.txt");
    // The message names the link's resolved target, so the expected path is made canonical too, in
    // case the temporary directory is itself reached through a link.
    EXPECT_EQ(outcome(R"({"resources": ["leak.txt"]})"),
              "Bundle error: Cannot bundle a file outside the project directory: " +
                  fs::canonical(dir_ / "outside.txt").string());
    // Removed because the `*` pattern below would match the link.
    fs::remove(root_ / "leak.txt");

    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
    // The pipe is left out without an error, even though it is named outright as well as matched
    // by `*`.
    EXPECT_EQ(outcome(R"({"resources": ["pipe", "*"]})"), "app.json index.html");  // no wait on the pipe
    fs::remove(root_ / "pipe");

    // One byte over the limit, and reached through `app.icon` rather than a resource pattern.
    sparse("icon.ico", kQvrMaxIconBytes + 1);
    EXPECT_EQ(outcome(R"({"app": {"icon": "icon.ico"}})"),
              "Bundle error: QVR app.icon `icon.ico` exceeds 16777216 bytes");
    fs::remove(root_ / "icon.ico");
    sparse("media/huge.bin", kQvrMaxEntryBytes + 1);
    EXPECT_EQ(outcome(R"({"resources": ["media/huge.bin"]})"),
              "Bundle error: QVR resource `media/huge.bin` exceeds 134217728 bytes");
    fs::remove(root_ / "media/huge.bin");
    // Five parts of 103 MiB make 515 MiB, just over the total of 512, while four would make 412.
    // Each is below the 128 MiB limit for one file, so only the total can refuse them.
    for (int i = 0; i < 5; ++i) sparse("media/part" + std::to_string(i), std::uint64_t{103} << 20);
    EXPECT_EQ(outcome(R"({"resources": ["media/**"]})"),
              "Bundle error: Total expanded size of QVR resources exceeds 536870912 bytes");
    fs::remove_all(root_ / "media");
    // A large file below both limits must still be packed.
    sparse("video.mp4", std::uint64_t{100} << 20);
    EXPECT_EQ(outcome(R"({"resources": ["video.mp4"]})"), "app.json index.html video.mp4");
}

}  // namespace
}  // namespace qv::test
