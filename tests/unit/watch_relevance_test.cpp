// Which file-system events make a project in development mode reload, on the
// names of a real project folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bundle/watch_relevance.h"
#include "temp_project.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class WatchRelevance : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* f : {"app.json", "index.html", "main.qv", "assets/css/site.css", "assets/img/a.png",
                              "assets/img/big.psd", "src/lib/util.qv", "notes/todo.txt", "logs/run.log"})
            project_.add(f);
    }

    WatchSettings settings(std::vector<std::string> watched, std::vector<std::string> excluded, bool resources = true) {
        WatchSettings s;
        s.project_root = project_.root();
        s.watch_resources = resources;
        auto patterns = compile_watch_patterns(project_.root(), watched);
        auto excludes = compile_watch_patterns(project_.root(), excluded);
        EXPECT_TRUE(patterns.ok() && excludes.ok());
        if (patterns) s.patterns = std::move(patterns.value());
        if (excludes) s.excludes = std::move(excludes.value());
        return s;
    }

    bool relevant(const WatchSettings& s, std::vector<fs::path> paths) { return watch_event_is_relevant(s, paths); }

    test::TempProject project_;
};

TEST_F(WatchRelevance, PathsAgainstPatterns) {
    const WatchSettings s = settings({"index.html", "assets", "src/lib/**/*.qv", "assets\\css\\*.css"}, {"assets/img/*.psd"});
    const fs::path& root = project_.root();
    const struct {
        fs::path path;
        bool relevant;
    } cases[] = {
        {root / "index.html", true},
        {"index.html", true},  // relative to the root
        {root / "assets/img/a.png", true},
        {root / "assets/img/big.psd", false},  // excluded
        {root / "src/lib/util.qv", true},
        {root / "src", true},  // a folder above a watched pattern
        {root / "src/lib", true},
        {root / "sr", false},
        {root / "src/other.qv", false},
        {root / "assets", true},
        {root / "main.qv", false},
        {root / "notes/todo.txt", false},
        {root / "src/lib/../../index.html", true},
        {root / "./notes/../assets/css/site.css", true},
        {root / "Index.html", false},
        {root, false},
        {project_.base() / "index.html", false},  // outside the root
        {root.parent_path() / (root.filename().string() + "2") / "index.html", false},
        {"../project/index.html", true},
        {"../../../../../../../../../../../../index.html", false},  // climbs above the file system's root
        {root / "../../../../../../../../../../../../index.html", false},
    };
    for (const auto& c : cases) EXPECT_EQ(relevant(s, {c.path}), c.relevant) << c.path;
    // One relevant path among ignored ones is enough.
    EXPECT_TRUE(relevant(s, {root / "notes/todo.txt", "/elsewhere/x", root / "assets/img/a.png"}));
    EXPECT_FALSE(relevant(s, {}));
}

TEST_F(WatchRelevance, AppJsonAlwaysCounts) {
    const fs::path& root = project_.root();
    for (const bool resources : {true, false}) {
        const WatchSettings s = settings({"index.html"}, {"app.json", "*"}, resources);
        EXPECT_TRUE(relevant(s, {root / "app.json"})) << resources;
        EXPECT_TRUE(relevant(s, {"./app.json"})) << resources;
        EXPECT_FALSE(relevant(s, {root / "assets/app.json"})) << resources;
        EXPECT_FALSE(relevant(s, {root / "App.json"})) << resources;
    }
    // With resource watching off nothing else counts.
    const WatchSettings off = settings({"*.html", "index.html"}, {}, false);
    EXPECT_FALSE(relevant(off, {root / "index.html"}));
}

// A pattern whose base is "." makes every change inside the project count,
// whatever its glob says; excludes still apply.
TEST_F(WatchRelevance, WildcardFileNameWatchesEverything) {
    const WatchSettings s = settings({"*.html"}, {"logs", "*.log"});
    const fs::path& root = project_.root();
    EXPECT_TRUE(relevant(s, {root / "notes/todo.txt"}));
    EXPECT_TRUE(relevant(s, {root / "assets/img/big.psd"}));
    EXPECT_FALSE(relevant(s, {root / "logs/run.log"}));
    EXPECT_FALSE(relevant(s, {root / "logs"}));
    EXPECT_FALSE(relevant(s, {project_.base() / "x.html"}));
}

TEST_F(WatchRelevance, LiteralFoldersAndFiles) {
    const fs::path& root = project_.root();
    // "notes" exists as a folder; "later/" is a folder by its slash; "main.qv" is a file.
    const WatchSettings s = settings({"notes", "later/", "main.qv"}, {});
    const struct {
        const char* below;
        bool relevant;
    } cases[] = {
        {"notes/todo.txt", true}, {"notes", true},       {"notes2/x", false}, {"later/new.txt", true},
        {"main.qv", true},        {"main.qv/x", false},  {"main.qvx", false},
    };
    for (const auto& c : cases) EXPECT_EQ(relevant(s, {root / c.below}), c.relevant) << c.below;
}

}  // namespace
}  // namespace qv
