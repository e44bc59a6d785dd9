// The atomic replacement of files: folders and files readable by the owner
// only, nothing left behind after a failure, and the old file whole when the
// disk is full.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "app/commands/atomic_write.h"
#include "production_test_support.h"

namespace qv {
namespace {

using testing::mode_of;
using testing::names_in;
using testing::read_text;
using testing::write_text;

class AtomicWrite : public testing::TempHome {};

TEST_F(AtomicWrite, CreatesPrivateFoldersAndFiles) {
    const std::string target = home + "/a/b/c.json";
    ASSERT_TRUE(atomic_write_file(target, "first").ok());
    EXPECT_EQ(read_text(target), "first");
    EXPECT_EQ(mode_of(home + "/a"), 0700u);
    EXPECT_EQ(mode_of(home + "/a/b"), 0700u);
    EXPECT_EQ(mode_of(target), 0600u);
    // A replaced file that had other modes ends as the writer's 0600.
    ::chmod(target.c_str(), 0644);
    // Empty text is valid content: it must replace the old file, not be refused or skipped.
    ASSERT_TRUE(atomic_write_file(target, "").ok());
    EXPECT_EQ(read_text(target), "");
    EXPECT_EQ(mode_of(target), 0600u);
    // Listing the whole folder shows that no temporary file outlives a successful write.
    EXPECT_EQ(names_in(home + "/a/b"), std::vector<std::string>{"c.json"});
}

TEST_F(AtomicWrite, TemporaryNamesAreFreshAndHidden) {
    auto a = atomic_temporary_name();
    auto b = atomic_temporary_name();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.value(), b.value());
    const std::string prefix = ".qv-production-" + std::to_string(::getpid()) + "-";
    EXPECT_EQ(a->rfind(prefix, 0), 0u) << a.value();
    // The name is the prefix, 32 fresh characters and the 4 of ".tmp". With process id 42 the
    // prefix has 18 characters, so the whole name has 54.
    EXPECT_EQ(a->size(), prefix.size() + 32 + 4);
    EXPECT_EQ(a->substr(a->size() - 4), ".tmp");
}

TEST_F(AtomicWrite, FailuresLeaveNothingBehind) {
    std::filesystem::create_directories(home + "/dir/inner");
    write_text(home + "/file", "x");
    // Named like a temporary file of another process. The writer must leave it alone, so it is
    // expected in the listing below.
    write_text(home + "/dir/.qv-production-1-old.tmp", "left by a crash");
    // The cases fail at different steps: the final replacement hits a folder, creating the parent
    // hits a regular file, and "/" has no parent at all.
    const struct {
        std::string target;
        std::string error_start;
    } cases[] = {
        {home + "/dir/inner", "Atomic replacement failed: Is a directory (os error 21)"},
        {home + "/file/below", "Failed to create atomic write directory: File exists (os error 17)"},
        {"/", "Atomic write target has no parent directory"},
    };
    for (const auto& c : cases) {
        auto r = atomic_write_file(c.target, "new");
        ASSERT_FALSE(r.ok()) << c.target;
        EXPECT_EQ(r.error(), c.error_start);
    }
    EXPECT_EQ(names_in(home + "/dir"), (std::vector<std::string>{".qv-production-1-old.tmp", "inner"}));
    EXPECT_EQ(read_text(home + "/file"), "x");
}

// A tmpfs of 64 KiB: the write runs out of room part way.
TEST_F(AtomicWrite, FullDiskKeepsTheOldFileWhole) {
    const std::string disk = home + "/disk";
    std::filesystem::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
        GTEST_SKIP() << "mounting a tmpfs was refused: " << std::strerror(errno);
    // Unmounts when the test body ends, also when a failed ASSERT returns early, and so before the
    // fixture's TearDown. MNT_DETACH detaches the mount even if something still uses it.
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    const std::string target = disk + "/data.json";
    // The old content takes 16 of the 64 KiB and so fits. The 1 MiB written next cannot fit,
    // whatever else the disk holds.
    const std::string old(16 * 1024, 'o');
    ASSERT_TRUE(atomic_write_file(target, old).ok());
    auto r = atomic_write_file(target, std::string(1024 * 1024, 'n'));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to write temporary file: No space left on device (os error 28)");
    // The failed write must not have touched the target, and the listing after it shows that the
    // partial temporary file was removed.
    EXPECT_EQ(read_text(target), old);
    EXPECT_EQ(names_in(disk), std::vector<std::string>{"data.json"});
}

}  // namespace
}  // namespace qv
