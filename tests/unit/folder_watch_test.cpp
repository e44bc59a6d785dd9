// The inotify folder watcher: what a change on disk reports, in order;
// folders that appear inside a recursive watch; the reach of a flat watch;
// and no report once the watcher is gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "platform/folder_watch.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string kind_name(FolderChangeKind kind) {
    switch (kind) {
        case FolderChangeKind::Create: return "create";
        case FolderChangeKind::Modify: return "modify";
        case FolderChangeKind::Remove: return "remove";
        case FolderChangeKind::RenameFrom: return "rename-from";
        case FolderChangeKind::RenameTo: return "rename-to";
        case FolderChangeKind::Error: return "error";
    }
    return "?";
}

// Keeps every report as "kind path", the path relative to the folder.
class Recorder {
public:
    explicit Recorder(std::string root) : root_(std::move(root)) {}

    FolderWatcher::Handler handler() {
        return [this](const FolderChange& change) {
            std::lock_guard lock(mutex_);
            std::string line = kind_name(change.kind);
            for (const std::string& path : change.paths)
                line += " " + (path.rfind(root_, 0) == 0 ? path.substr(root_.size()) : "!" + path);
            lines_.push_back(line);
            changed_.notify_all();
        };
    }

    // Waits until `line` has come, at most a few seconds; then everything so far.
    std::vector<std::string> until(const std::string& line) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 5s, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
        return lines_;
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::string root_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

class FolderWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qv-folder-watch-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        recorder_ = std::make_unique<Recorder>(root_ + "/");
    }
    void TearDown() override {
        watcher_.reset();
        fs::remove_all(root_);
    }

    void start(bool recursive) {
        ASSERT_EQ(FolderWatcher::create(recorder_->handler(), watcher_), 0);
        ASSERT_EQ(watcher_->watch(root_, recursive), 0);
    }

    std::string at(const std::string& name) const { return root_ + "/" + name; }

    void write_file(const std::string& name, const std::string& text) {
        const int fd = ::open(at(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    }

    std::string root_;
    std::unique_ptr<Recorder> recorder_;
    std::unique_ptr<FolderWatcher> watcher_;
};

TEST_F(FolderWatchTest, ReportsCreateModifyRenameAndRemoveInOrder) {
    start(true);
    write_file("a.txt", "one");
    write_file("a.txt", "two");
    ASSERT_EQ(std::rename(at("a.txt").c_str(), at("b.txt").c_str()), 0);
    ASSERT_EQ(::unlink(at("b.txt").c_str()), 0);
    // The kernel folds a change into the same change before it unread, so
    // the writes give one or more reports of a modification.
    auto lines = recorder_->until("remove b.txt");
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    const std::vector<std::string> expected = {"create a.txt", "modify a.txt", "rename-from a.txt", "rename-to b.txt",
                                               "remove b.txt"};
    EXPECT_EQ(lines, expected);
}

TEST_F(FolderWatchTest, RecursiveWatchFollowsNewAndMovedFolders) {
    start(true);
    fs::create_directories(at("new/deep"));
    write_file("new/deep/x", "");
    auto lines = recorder_->until("create new/deep/x");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "create new");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "create new/deep/x"), lines.end());

    // A folder moved within the watch is watched under its new name, and no
    // longer reported under its old one.
    fs::rename(at("new"), at("moved"));
    write_file("moved/deep/y", "");
    lines = recorder_->until("create moved/deep/y");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "rename-from new"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "rename-to moved"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "create moved/deep/y"), lines.end());
    for (const std::string& line : lines) EXPECT_EQ(line.find("new/deep/y"), std::string::npos) << line;
}

TEST_F(FolderWatchTest, FlatWatchSeesOnlyTheFolderItself) {
    fs::create_directories(at("sub"));
    start(false);
    write_file("sub/inner", "");
    write_file("top", "");
    const auto lines = recorder_->until("create top");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "create top"), lines.end());
    for (const std::string& line : lines) EXPECT_EQ(line.find("inner"), std::string::npos) << line;
}

TEST_F(FolderWatchTest, NothingIsReportedOnceTheWatcherIsGone) {
    start(true);
    write_file("before", "");
    recorder_->until("create before");
    watcher_.reset();
    const std::size_t seen = recorder_->lines().size();
    write_file("after", "");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(recorder_->lines().size(), seen);
}

TEST_F(FolderWatchTest, RefusesWhatIsNotAFolder) {
    write_file("file", "");
    ASSERT_EQ(FolderWatcher::create(recorder_->handler(), watcher_), 0);
    EXPECT_EQ(watcher_->watch(at("file"), true), ENOTDIR);
    EXPECT_EQ(watcher_->watch(at("missing"), false), ENOENT);
    EXPECT_EQ(watcher_->watch(root_ + "/", false), 0);  // a trailing slash names the folder
}

}  // namespace
}  // namespace qv
