// The development console: a standard stream is reopened on a device, and
// showing the console leaves open streams as they are.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app_test_support.h"
#include "platform/dev_console.h"

namespace qv {
namespace {

using namespace app_test;

std::string file_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(DevConsole, AStreamIsReopenedOnTheDevice) {
    ScratchFolder folder;
    const fs::path device = folder.write("console", "");
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_TRUE(console_redirect_std_handle(StdHandle::Error, device.c_str(), true));
    ASSERT_EQ(::write(STDERR_FILENO, "to the console", 14), 14);
    // A device that cannot be opened leaves the stream where it was.
    EXPECT_FALSE(console_redirect_std_handle(StdHandle::Error, (folder.path / "none" / "x").c_str(), true));
    ASSERT_EQ(::write(STDERR_FILENO, "!", 1), 1);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    EXPECT_EQ(file_text(device), "to the console!");
}

TEST(DevConsole, OpenStreamsStayAsTheyAre) {
    ScratchFolder folder;
    const fs::path file = folder.write("out", "");
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_TRUE(console_redirect_std_handle(StdHandle::Output, file.c_str(), true));
    set_dev_console(true);
    set_dev_console(false);
    ASSERT_EQ(::write(STDOUT_FILENO, "kept", 4), 4);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    EXPECT_EQ(file_text(file), "kept");
}

}  // namespace
}  // namespace qv
