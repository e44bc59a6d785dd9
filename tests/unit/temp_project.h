// A project folder of the desktop tests: made fresh under /tmp, filled with
// files, folders and links by relative path, removed afterwards.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace qv::test {

class TempProject {
public:
    explicit TempProject(std::string_view leaf = "project") {
        char name[] = "/tmp/qv-project-XXXXXX";
        base_ = ::mkdtemp(name) ? name : "/nonexistent";
        root_ = base_ / std::string(leaf);
        std::filesystem::create_directories(root_);
    }
    ~TempProject() {
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    TempProject(const TempProject&) = delete;
    TempProject& operator=(const TempProject&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // The folder holding the root, for files outside the project.
    const std::filesystem::path& base() const { return base_; }

    // Files and folders by path below the root; a trailing "/" makes a folder.
    void add(std::string_view relative) const {
        const std::filesystem::path path = root_ / std::string(relative);
        if (relative.ends_with('/')) {
            std::filesystem::create_directories(path);
            return;
        }
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << relative;
    }
    // A symbolic link at `relative` holding `target` as written.
    void link(std::string_view relative, std::string_view target) const {
        std::filesystem::create_symlink(std::string(target), root_ / std::string(relative));
    }

private:
    std::filesystem::path base_;
    std::filesystem::path root_;
};

}  // namespace qv::test
