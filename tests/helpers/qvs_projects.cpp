// Makes the extension test projects: copies a tree of projects and packs
// every folder named *.qvs (any letter case) into a package file of that name in its place
// (its files, in byte order of their names). A file named *.qvs is copied
// as it is, to stand for a package that is no archive, and links stay links.
//
// The WebAssembly modules of the packages are built here from their
// sources: a package's `name.wat` becomes `name.wasm` through the engine's
// text-format compiler, and a package's `name.c` becomes `name.wasm` through
// clang for wasm32-wasi (with the guest helpers' folder on the include
// path), all C sources of the tree compiled at once.
//
//   qv_qvs_projects <source tree> <destination tree>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "extensions/wasm/wat_text.h"
#include "zip_fixture.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// "*.qvs" in any letter case.
bool is_package_name(const fs::path& p) {
    std::string ext = p.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".qvs";
}

struct Package {
    fs::path source;  // the folder
    fs::path target;  // the package file to write
    std::vector<qv::test::ZipFixtureEntry> entries;
};

std::string module_name(const std::string& source_name) {
    return source_name.substr(0, source_name.rfind('.')) + ".wasm";
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A clang run that makes `output` from `source`.
struct CCompile {
    fs::path source;
    fs::path output;
    pid_t pid = -1;
};

bool start(CCompile& job) {
    std::vector<std::string> args = {QV_WASM_CC, "--target=wasm32-wasi", "-O2", "-mexec-model=reactor",
                                     "-Wl,--strip-debug", "-I", QV_WASM_GUEST_INCLUDE, "-o", job.output.string(),
                                     job.source.string()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return posix_spawnp(&job.pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0;
}

bool finished_well(CCompile& job) {
    int status = 0;
    if (job.pid < 0 || waitpid(job.pid, &status, 0) != job.pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Turns the package's module sources into modules; false after a failure
// (reported on standard error).
bool build_modules(std::vector<Package>& packages, const fs::path& work) {
    std::vector<CCompile> jobs;
    std::vector<std::pair<qv::test::ZipFixtureEntry*, std::size_t>> from_c;  // entry, job
    for (Package& p : packages) {
        for (qv::test::ZipFixtureEntry& e : p.entries) {
            if (e.name.ends_with(".wat")) {
                auto bytes = qv::wasm::wat_to_wasm(e.data);
                if (!bytes) {
                    std::fprintf(stderr, "%s/%s: %s\n", p.source.c_str(), e.name.c_str(), bytes.error().c_str());
                    return false;
                }
                e.name = module_name(e.name);
                e.data.assign(bytes->begin(), bytes->end());
            } else if (e.name.ends_with(".c")) {
                CCompile job{p.source / e.name, work / (std::to_string(jobs.size()) + ".wasm")};
                if (!start(job)) {
                    std::fprintf(stderr, "cannot start %s for %s\n", QV_WASM_CC, job.source.c_str());
                    return false;
                }
                from_c.emplace_back(&e, jobs.size());
                jobs.push_back(job);
            }
        }
    }
    bool ok = true;
    for (CCompile& job : jobs) {
        if (!finished_well(job)) {
            std::fprintf(stderr, "%s: the wasm32-wasi build failed\n", job.source.c_str());
            ok = false;
        }
    }
    if (!ok) return false;
    for (auto& [entry, index] : from_c) {
        entry->name = module_name(entry->name);
        entry->data = read_file(jobs[index].output);
    }
    for (Package& p : packages)
        std::sort(p.entries.begin(), p.entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <source tree> <destination tree>\n", argv[0]);
        return 2;
    }
    const fs::path source = argv[1], destination = argv[2];
    std::error_code ec;
    fs::remove_all(destination, ec);
    fs::create_directories(destination);
    std::vector<Package> packages;
    for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path target = destination / it->path().lexically_relative(source);
        if (it->is_symlink()) {
            fs::copy_symlink(it->path(), target);
        } else if (it->is_directory() && is_package_name(it->path())) {
            it.disable_recursion_pending();
            fs::create_directories(target.parent_path());
            packages.push_back({it->path(), target, qv::test::folder_entries(it->path().string())});
        } else if (it->is_directory()) {
            fs::create_directories(target);
        } else {
            fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing);
        }
    }
    const fs::path work = destination / ".modules";
    fs::create_directories(work);
    const bool built = build_modules(packages, work);
    fs::remove_all(work, ec);
    if (!built) return 1;
    for (const Package& p : packages) {
        const std::string failed = qv::test::write_zip(p.target.string(), p.entries);
        if (!failed.empty()) {
            std::fprintf(stderr, "%s\n", failed.c_str());
            return 1;
        }
    }
    return 0;
}
