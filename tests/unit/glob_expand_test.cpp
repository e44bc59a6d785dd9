// Expanding a package writer's glob into the regular files of a real folder.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "bundle/glob_expand.h"
#include "temp_project.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The files a pattern names, each as the package path its real file has
// (links resolved), joined with spaces.
std::string expand(const fs::path& root, const char* pattern) {
    auto files = glob_expand_files(root, pattern);
    if (!files) return "error: " + files.error().text();
    const fs::path real_root = fs::canonical(root);
    std::set<std::string> names;
    for (const fs::path& file : files.value()) {
        const fs::path real = fs::canonical(file);
        const fs::path below = real.lexically_relative(real_root);
        names.insert(below.empty() || *below.begin() == ".." ? "outside:" + real.filename().string() : below.string());
    }
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : " ") + name;
    return out;
}

TEST(GlobExpand, RegularFilesOnly) {
    test::TempProject project;
    for (const char* f : {"app.json", "index.html", ".hidden.css", "assets/a.png", "assets/b.PNG", "assets/css/site.css",
                          "assets/css/deep/x.css", "docs/qvr.json", "folder.css/inner.txt", "Dist/app.qvr"})
        project.add(f);
    std::FILE* outside = std::fopen((project.base() / "outside.css").c_str(), "w");
    std::fclose(outside);
    project.link("out.css", "../outside.css");
    project.link("dangling.css", "missing.css");
    project.link("assets/alias", "css");

    const struct {
        const char* pattern;
        std::string files;
    } cases[] = {
        // A matched folder is not expanded; a dangling link is no file; a link
        // leading out is returned (the caller refuses it).
        {"*.css", ".hidden.css outside:outside.css"},
        {"assets/*.png", "assets/a.png"},
        {"assets\\*.PNG", "assets/b.PNG"},
        {"assets/**/*.css", "assets/css/deep/x.css assets/css/site.css"},
        {"assets/alias/*.css", "assets/css/site.css"},
        {"**/qvr.json", "docs/qvr.json"},
        {"*/*.qvr", "Dist/app.qvr"},
        {"assets/[ab].*", "assets/a.png assets/b.PNG"},
        {"assets/[!a]*", "assets/b.PNG"},
        {"assets/?.png", "assets/a.png"},
        {"folder.css/**", "folder.css/inner.txt"},
        {"missing/*.css", ""},
        {"assets/*/", ""},
        {"assets/**/", ""},
        {"a**b", "error: Pattern syntax error near position " + std::to_string(project.root().native().size() + 1) +
                     ": recursive wildcards must form a single path component"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand(project.root(), c.pattern), c.files) << c.pattern;
}

// Wildcard characters in the project's own folder name are just characters.
TEST(GlobExpand, RootTakenLiterally) {
    test::TempProject project("pro[j]*?");
    project.add("a.txt");
    EXPECT_EQ(expand(project.root(), "*.txt"), "a.txt");
}

// Links back up the tree do not make the walk endless.
TEST(GlobExpand, LinkCyclesEnd) {
    test::TempProject project;
    project.add("c/file.txt");
    project.add("c/d/e/deep.txt");
    project.link("c/back", "..");
    project.link("c/d/e/up", "../..");
    project.link("self", ".");
    for (const char* pattern : {"**/*.txt", "**", "*/**/*.txt", "**/**/*.txt", "self/**/*.txt"})
        EXPECT_EQ(expand(project.root(), pattern), "c/d/e/deep.txt c/file.txt") << pattern;
}

// A folder that cannot be listed ends the expansion with its name and the
// system's reason. Run as an unprivileged child so permissions hold even
// when the tests run as root.
TEST(GlobExpand, UnreadableFolderIsAnError) {
    test::TempProject project;
    project.add("open/a.txt");
    project.add("locked/b.txt");
    fs::permissions(project.base(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(project.root(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(project.root() / "open", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(project.root() / "locked", fs::perms::owner_all);
    const std::string expected = "attempting to read `" + (project.root() / "locked").string() +
                                 "` resulted in an error: Permission denied (os error 13)";
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        auto files = glob_expand_files(project.root(), "*/*.txt");
        const std::string text = files ? "no error" : files.error().text();
        const bool kind = files ? false : files.error().kind() == DesktopErrorKind::Bundle;
        (void)!write(pipe_fds[1], text.data(), text.size());
        _exit(kind ? 0 : 1);
    }
    close(pipe_fds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(text, expected);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A pattern that lists only the readable folder is fine.
    EXPECT_EQ(expand(project.root(), "open/*.txt"), "open/a.txt");
}

}  // namespace
}  // namespace qv
