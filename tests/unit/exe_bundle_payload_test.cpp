// The appended bundle read from files: its trailer, both payload forms, and
// a package appended to a copy of a program that still runs afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bundle/exe_bundle.h"
#include "bundle/exe_bundle_append.h"
#include "bundle/exe_bundle_table.h"
#include "bundle/qvr_package.h"
#include "qvr_fixture.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

class ExeBundlePayload : public ::testing::Test {
protected:
    void SetUp() override { dir_ = make_temp_dir(); }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path write(const std::string& bytes) {
        // Numbers the files file1, file2 and so on, so a case does not overwrite the file of the
        // one before.
        const fs::path path = dir_ / ("file" + std::to_string(++count_));
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    fs::path dir_;
    int count_ = 0;
};

// The file ends with the payload, its length in 8 little-endian bytes and the 16-byte marker.
// "exe" with a trailer is 27 bytes, which leaves 3 for a payload: length 3 takes all of it, and 4
// is an error. UINT64_MAX checks that comparing the length with the file size does not wrap
// around.
TEST_F(ExeBundlePayload, TheTrailerLocatesThePayload) {
    const std::string marker(kExeBundleMarker);
    const struct {
        std::string file;
        bool probe;
        std::string outcome;  // the payload in brackets, "none", or the error
    } cases[] = {
        {"1234567" + marker, true, "none"},  // 23 bytes: room for the marker, not the length
        {"exe" + little_endian(3, 8) + marker, true, "[exe]"},
        {"exe" + little_endian(4, 8) + marker, true,
         "Bundle error: Invalid Bundle size: 4 bytes; file size: 27 bytes"},
        {"exe" + little_endian(0, 8) + marker, true, "[]"},
        {"program" + std::string("PAYLOAD") + little_endian(7, 8) + marker, true, "[PAYLOAD]"},
        {"exe" + little_endian(UINT64_MAX, 8) + marker, true,
         "Bundle error: Invalid Bundle size: 18446744073709551615 bytes; file size: 27 bytes"},
        {"program without a bundle at all", false, "none"},
        {"exe" + little_endian(3, 8) + "QV_APP_BUNDLE_V2", false, "none"},
    };
    for (const auto& c : cases) {
        const fs::path path = write(c.file);
        // The probe looks at the marker alone, so it says true even where the length is missing or
        // impossible; reading then gives "none" or an error.
        EXPECT_EQ(exe_bundle_probe(path), c.probe) << c.file;
        auto read = exe_bundle_read(path);
        // Three outcomes are kept apart: an error, no bundle, and a payload. The brackets make an
        // empty payload "[]" differ from "none".
        const std::string outcome =
            !read ? read.error().display_text() : read.value() ? "[" + *read.value() + "]" : "none";
        EXPECT_EQ(outcome, c.outcome) << c.file;
    }
    EXPECT_FALSE(exe_bundle_probe(dir_ / "missing"));
    // The running test program has no bundle at its end.
    EXPECT_FALSE(exe_bundle_probe("/proc/self/exe"));
    auto missing = exe_bundle_read(dir_ / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display_text(), "I/O error: No such file or directory (os error 2)");
}

// A table starts with a 4-byte entry count; an entry starts with a 2-byte name length, the name
// and an 8-byte data size. Bad names, duplicates and bytes after the last entry are refused. A
// count of 4096 is accepted and then fails for lack of data, while 4097 is refused for the count
// itself.
TEST_F(ExeBundlePayload, FileTablesAreParsedStrictly) {
    const std::string count1 = little_endian(1, 4);
    // The name with a null byte is built with an explicit length, because a plain literal would
    // end at that byte.
    const struct {
        std::string payload;
        std::string outcome;  // the sorted names, or the error
    } cases[] = {
        {little_endian(0, 4), ""},
        {little_endian(0, 4) + "x", "Bundle error: Bundle contains trailing data: 1 bytes"},
        {"", "Bundle error: Bundle data is truncated"},
        {little_endian(2, 4) + table_entry("b.txt", "B") + table_entry("a/./b", "AB"), "a/./b b.txt"},
        {count1 + table_entry("../a", ""), "Bundle error: Bundle forbids `..` paths: ../a"},
        {count1 + table_entry("/a", ""), "Bundle error: Bundle forbids absolute paths: /a"},
        {count1 + table_entry("C:\\a", ""), "Bundle error: Bundle forbids absolute paths: C:\\a"},
        {count1 + table_entry("C:a", ""), "Bundle error: Bundle forbids root paths: C:a"},
        {count1 + table_entry(" ", ""), "Bundle error: Bundle file name cannot be empty"},
        {count1 + table_entry(std::string("a\0b", 3), ""), "Bundle error: Bundle file name contains a null byte: " + std::string("a\0b", 3)},
        {count1 + table_entry("a\xff", ""), "Bundle error: Bundle file name is not UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
        {little_endian(2, 4) + table_entry("a", "1") + table_entry("a", "2"), "Bundle error: Bundle contains a duplicate file: a"},
        {count1 + little_endian(5, 2) + "ab", "Bundle error: Bundle data is truncated"},
        {count1 + little_endian(1, 2) + "a" + little_endian(UINT64_MAX, 8), "Bundle error: Bundle offset overflow"},
        {little_endian(4096, 4), "Bundle error: Bundle data is truncated"},
        {little_endian(4097, 4), "Bundle error: Bundle file entry count exceeds 4096"},
    };
    for (const auto& c : cases) {
        auto parsed = exe_bundle_parse(c.payload);
        std::string outcome;
        if (!parsed) {
            outcome = parsed.error().display_text();
        } else {
            // The names come back sorted: "b.txt" stands first in its table and last in the list.
            for (const auto& name : exe_bundle_list_files(parsed.value())) outcome += (outcome.empty() ? "" : " ") + name;
        }
        EXPECT_EQ(outcome, c.outcome);
    }
    auto bundle = exe_bundle_parse(little_endian(1, 4) + table_entry("a/./b", "AB"));
    ASSERT_TRUE(bundle);
    ASSERT_NE(exe_bundle_get(bundle.value(), "a/./b"), nullptr);
    EXPECT_EQ(*exe_bundle_get(bundle.value(), "a/./b"), "AB");
    // Names are matched exactly as stored, without resolving "." parts, so "a/b" does not find
    // "a/./b".
    EXPECT_EQ(exe_bundle_get(bundle.value(), "a/b"), nullptr);
    EXPECT_EQ(exe_bundle_get(bundle.value(), "../a/./b"), nullptr);
    EXPECT_TRUE(exe_bundle_contains(bundle.value(), "a/./b"));
    EXPECT_FALSE(exe_bundle_contains(bundle.value(), "/a/./b"));
}

TEST_F(ExeBundlePayload, APackageAppendedToAProgramIsReadBackAndTheProgramStillRuns) {
    auto entries = minimal_package_entries();
    // Together with app.json this makes two files, the count passed to the append calls below.
    entries.push_back({"index.html", "<p>hi</p>"});
    const std::string package = zip_bytes(entries, dir_);
    const fs::path program = dir_ / "program";
    // Works on a copy, so the helper program that other tests may run stays unchanged.
    fs::copy_file(QV_TEST_PROCESS_HELPER, program);
    ASSERT_TRUE(exe_bundle_append(program, package, 2)) << "append";
    EXPECT_TRUE(exe_bundle_probe(program));
    auto payload = exe_bundle_read(program);
    // Two checks in one: the read succeeded, and it found a payload.
    ASSERT_TRUE(payload && payload.value());
    EXPECT_EQ(*payload.value(), package);
    // The payload is moved out here, so the comparison with the package has to come first.
    auto opened = qvr_open_bytes(std::move(*payload.value()), program);
    ASSERT_TRUE(opened);
    EXPECT_EQ(qvr_list_resources(*opened.value()), (std::vector<std::string>{"app.json", "index.html"}));
    EXPECT_EQ(opened.value()->source_path(), program);
    // The helper is asked for 63 bytes of output. Getting them with status 0 shows that the
    // appended data does not keep the program from starting or working.
    const auto run = run_child(program, {"flood", "63"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.size(), 63u);

    // The marker from the first append is found, so a second bundle is refused instead of being
    // stacked on the first.
    auto again = exe_bundle_append(program, package, 2);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display_text(), "Bundle error: The target file already contains a Bundle: " + program.string());
    const fs::path other = dir_ / "other";
    fs::copy_file(QV_TEST_PROCESS_HELPER, other);
    // The package is read back and its files counted against the number the caller gives: 5
    // claimed, 2 found.
    auto miscounted = exe_bundle_append(other, package, 5);
    ASSERT_FALSE(miscounted);
    EXPECT_EQ(miscounted.error().display_text(), "Bundle error: QVR write validation failed: built 5 files, read 2 files");
    const fs::path broken = dir_ / "broken";
    fs::copy_file(QV_TEST_PROCESS_HELPER, broken);
    auto refused = exe_bundle_append(broken, "not a package", 0);
    ASSERT_FALSE(refused);
    // Checks just the start of the message, because rfind from position 0 can match nowhere else.
    // The reason that follows it is left open.
    EXPECT_EQ(refused.error().display_text().rfind("Bundle error: Failed to read QVR ZIP: ", 0), 0u);
}

}  // namespace
}  // namespace qv::test
