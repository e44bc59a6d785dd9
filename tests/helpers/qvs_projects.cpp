// Makes the extension test projects: copies a tree of projects and packs
// every folder named *.qvs (any letter case) into a package file of that name in its place
// (its files, in byte order of their names). A file named *.qvs is copied
// as it is, to stand for a package that is no archive, and links stay links.
//
//   qv_qvs_projects <source tree> <destination tree>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>

#include "zip_fixture.h"

namespace fs = std::filesystem;

// "*.qvs" in any letter case.
bool is_package_name(const fs::path& p) {
    std::string ext = p.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".qvs";
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <source tree> <destination tree>\n", argv[0]);
        return 2;
    }
    const fs::path source = argv[1], destination = argv[2];
    std::error_code ec;
    fs::remove_all(destination, ec);
    fs::create_directories(destination);
    for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path target = destination / it->path().lexically_relative(source);
        if (it->is_symlink()) {
            fs::copy_symlink(it->path(), target);
        } else if (it->is_directory() && is_package_name(it->path())) {
            it.disable_recursion_pending();
            fs::create_directories(target.parent_path());
            const std::string failed = qv::test::write_zip(target.string(), qv::test::folder_entries(it->path().string()));
            if (!failed.empty()) {
                std::fprintf(stderr, "%s\n", failed.c_str());
                return 1;
            }
        } else if (it->is_directory()) {
            fs::create_directories(target);
        } else {
            fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing);
        }
    }
    return 0;
}
