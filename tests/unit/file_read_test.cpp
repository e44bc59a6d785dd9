/*
 * Runs the file readers against real files, a directory, a pipe and Linux device and proc paths,
 * and checks both the bytes and the errno value handed back. Tests that need files work in a
 * temporary directory of their own and remove it at the end. Texts given to keep_source_text are
 * looked up by path in read_source_file.
 */
#include "lang/file_read.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include <sys/stat.h>

namespace qv {
namespace {

TEST(FileRead, ReadsWholeFilesAndReportsWhyNot) {
    const auto dir = std::filesystem::temp_directory_path() / "qv_file_read_test";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "big.bin").string();
    // The zero byte at 7 shows that reading does not stop at a NUL, and the final "z" that the end
    // of a large file arrives.
    std::string bytes(200000, 'x');
    bytes[7] = '\0';
    bytes.back() = 'z';
    std::ofstream(path, std::ios::binary) << bytes;

    // Old content must be replaced, not appended to.
    std::string out = "stale";
    int error = 0;
    ASSERT_TRUE(read_file_bytes(path, out, error));
    EXPECT_EQ(out, bytes);

    EXPECT_FALSE(read_file_bytes((dir / "missing.qv").string(), out, error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(read_file_bytes(dir.string(), out, error));
    EXPECT_EQ(error, EISDIR);
    // A read that fails after the open (the first page of this process is
    // not mapped) is an error, not an empty file.
    EXPECT_FALSE(read_file_bytes("/proc/self/mem", out, error));
    EXPECT_EQ(error, EIO);
    std::filesystem::remove_all(dir);
}

TEST(FileRead, RefusesFilesLongerThanTheLimit) {
    const auto dir = std::filesystem::temp_directory_path() / "qv_file_read_limit";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "a.qv").string();
    std::ofstream(path, std::ios::binary) << std::string(1000, 'x');
    std::string out;
    int error = 0;
    // The limit is inclusive: 1000 bytes pass at 1000 and fail at 999.
    EXPECT_TRUE(read_file_bytes(path, out, error, 1000));
    EXPECT_EQ(out.size(), 1000u);
    EXPECT_FALSE(read_file_bytes(path, out, error, 999));
    EXPECT_EQ(error, EFBIG);
    // A device without an end is cut off at the limit, not read for ever.
    error = 0;
    EXPECT_FALSE(read_file_bytes("/dev/zero", out, error, 1 << 20));
    EXPECT_EQ(error, EFBIG);
    // After a refusal the output may hold a part of the data, but no more than the limit.
    EXPECT_LE(out.size(), std::size_t{1} << 20);
    std::filesystem::remove_all(dir);
}

TEST(FileRead, SourcesForReportsAreKeptTextsOrRegularFiles) {
    const auto dir = std::filesystem::temp_directory_path() / "qv_file_read_sources";
    std::filesystem::create_directories(dir);
    const std::string fifo = (dir / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe without a writer would wait forever.
    EXPECT_EQ(read_source_file(fifo), std::nullopt);
    // A kept text answers for its path before the file type matters, so the same pipe that gave
    // nothing now gives "kept".
    keep_source_text(fifo, std::make_shared<const std::string>("kept"));
    EXPECT_EQ(read_source_file(fifo), "kept");
    // A device gives no text at all, which differs from the empty text of an empty file.
    EXPECT_EQ(read_source_file("/dev/null"), std::nullopt);
    std::filesystem::remove_all(dir);
}

TEST(FileRead, PseudoSourceNamesNameNoFile) {
    for (const char* name : {"<eval>", "<template>", "<unknown>"}) EXPECT_TRUE(is_pseudo_source_name(name)) << name;
    for (const char* name : {"/work/a.qv", "a.qv", "<", "<eval", "eval>", ""})
        EXPECT_FALSE(is_pseudo_source_name(name)) << name;
}

}  // namespace
}  // namespace qv
