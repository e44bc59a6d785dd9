// Opening paths beneath a folder: whatever the path, it never leads out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/open_beneath.h"
#include "platform/unique_fd.h"

namespace qv {
namespace {

TEST(OpenBeneath, NothingLeadsOut) {
    char pattern[] = "/tmp/qv-beneath-XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and is copied
    // to base only afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string base = pattern;
    std::filesystem::create_directories(base + "/root/sub");
    std::ofstream(base + "/root/sub/in.txt") << "in";
    std::ofstream(base + "/out.txt") << "out";
    std::filesystem::create_symlink(base + "/out.txt", base + "/root/abs_out");
    // A relative link resolves from its own folder, so this one climbs from root to base/out.txt.
    std::filesystem::create_symlink("../out.txt", base + "/root/rel_out");
    std::filesystem::create_symlink("sub/in.txt", base + "/root/rel_in");
    // O_PATH is enough: the descriptor only marks where lookups start.
    const UniqueFd root(::open((base + "/root").c_str(), O_PATH | O_DIRECTORY));
    const struct {
        const char* path;
        int error;  // 0: opened
    } cases[] = {{"sub/in.txt", 0}, {"rel_in", 0},     {"sub/../sub/in.txt", 0}, {"../out.txt", EXDEV},
                 {"abs_out", EXDEV}, {"rel_out", EXDEV}, {"/etc/passwd", EXDEV},   {"missing", ENOENT}};
    for (const auto& c : cases) {
        const int fd = open_beneath(root.get(), c.path, O_RDONLY);
        // Failures come back as a negated errno, and any descriptor counts as 0. A ".." that stays
        // beneath root opens; leaving gives EXDEV.
        EXPECT_EQ(fd < 0 ? -fd : 0, c.error) << c.path;
        if (fd >= 0) ::close(fd);
    }
    // Here even a link whose target stays inside is refused, though open_beneath followed the same
    // one.
    EXPECT_EQ(-open_without_links((base + "/root/rel_in").c_str(), O_RDONLY), ELOOP);
    const int plain = open_without_links((base + "/root/sub/in.txt").c_str(), O_RDONLY);
    EXPECT_GE(plain, 0);
    ::close(plain);
    std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace qv
