// The command line of a real qv_app in temporary projects: every subcommand
// of the desktop engine, its printed lines and its refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bundle/desktop_subcommand.h"
#include "bundle/exe_bundle.h"
#include "bundle/exe_resources.h"
#include "bundle/icon_resources.h"
#include "bundle/qvr_package.h"
#include "bundle/version_resource.h"
#include "entry_child_process.h"
#include "ico_builder.h"
#include "temp_project.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotesJson = R"({
  "app": {"id": "dev.example.notes", "name": "Notes", "title": "Notes", "version": "1.2.3",
          "description": "Keeps notes", "mode": "static", "entry": "index.html"},
  "resources": ["app.json", "index.html", "assets/**"]
})";

// Reads in binary mode so that outputs can be compared byte for byte. A file that cannot be opened
// gives an empty string, not an error, so a missing file shows up as a failed comparison in the
// caller.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Makes the parent folders first, because an ofstream does not create them. An existing file is
// replaced. The stream is a temporary that closes at the end of the statement, so the bytes are in
// the file before a child process is started.
void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A newline at the end adds no empty element: "a\nb\n" and "a\nb" both give two lines. Tests that
// care about the last newline compare the whole text instead.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Each test gets a fresh temporary project and runs the real program in it as a child process,
// then looks at three things: the exit status, the two output streams and the files left on disk.
// The runs of one test share the project folder, so a later run sees what an earlier one wrote;
// several tests depend on that to check how an old output is replaced or kept.
class DesktopCli : public ::testing::Test {
protected:
    void SetUp() override {
        // The program prints absolute paths built from its current directory, which the system
        // reports with symbolic links resolved. The expected texts are built from root_, so it has
        // to be resolved too, or they would differ where the temporary folder is reached through a
        // link.
        root_ = fs::canonical(project_.root());
        config_home_ = project_.base() / "config";
        data_home_ = project_.base() / "data";
        // Only the configuration folder is made here. The associate test finds files below
        // data_home_ all the same, so the program has to create that folder when it is absent.
        fs::create_directories(config_home_);
    }

    // `rename_errno`: the move of the new output into place fails with it.
    ChildOutput qv_app(const std::vector<std::string>& args, int rename_errno = 0) const {
        ChildOptions options;
        options.cwd = root_;
        // Both XDG folders lie beside the project, so associate writes its registry and desktop
        // files there and leaves the settings of the user who runs the tests alone.
        options.env = {{"XDG_CONFIG_HOME", config_home_.string()}, {"XDG_DATA_HOME", data_home_.string()},
                       {"DISPLAY", std::nullopt},
                       {"WAYLAND_DISPLAY", std::nullopt}};
        // Zero is no error number, so it stands for a normal run without the preloaded library.
        // LD_PRELOAD puts that library ahead of the C library, which lets it answer the rename
        // call; the error to report travels as decimal text, for example "18" for EXDEV.
        if (rename_errno != 0) {
            // Options already set are kept and ours is added after a colon: "detect_leaks=0"
            // becomes "detect_leaks=0:verify_asan_link_order=0", and an unset variable gives just
            // the last part. Without it an AddressSanitizer build stops at start-up, because its
            // library is no longer the first one loaded.
            const char* asan = std::getenv("ASAN_OPTIONS");
            options.env.push_back({"LD_PRELOAD", QV_TEST_FAILING_RENAME});
            options.env.push_back({"QV_TEST_RENAME_ERRNO", std::to_string(rename_errno)});
            // The sanitizer's run-time library then comes second.
            options.env.push_back(
                {"ASAN_OPTIONS", std::string(asan ? asan : "") + (asan ? ":" : "") + "verify_asan_link_order=0"});
        }
        options.time_limit = std::chrono::seconds(120);
        return run_child(qv_app_binary(), args, options);
    }

    // Writes the same three files each time and removes nothing. A second call with another
    // app.json therefore changes the configuration only, while dist and the icons a test has added
    // stay. Whether assets/app.js is packed depends on the resources of the given JSON.
    void notes_project(const std::string& app_json = kNotesJson) const {
        write(root_ / "app.json", app_json);
        write(root_ / "index.html", "<h1>Notes</h1>");
        write(root_ / "assets/app.js", "console.log(1)");
    }

    TempProject project_;
    fs::path root_, config_home_, data_home_;
};

// The expected texts take the sizes and version strings from the package itself, so the test
// checks that pack, info and the file agree and needs no edit when the program's own version
// changes.
TEST_F(DesktopCli, PackWritesThePackageAndInfoDescribesIt) {
    notes_project();
    const auto packed = qv_app({"pack"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    const fs::path output = root_ / "dist" / "Notes.qvr";
    ASSERT_TRUE(fs::is_regular_file(output));
    // Measured on disk, so the printed QVR size has to be that of the finished file.
    const auto size = fs::file_size(output);
    EXPECT_EQ(lines(packed.out), (std::vector<std::string>{
                                     "QV desktop app QVR packaging complete",
                                     "Application name: Notes",
                                     "Application ID: dev.example.notes",
                                     "Output file: " + output.string(),
                                     "QVR file count: 3",
                                     "QVR size: " + std::to_string(size) + " bytes",
                                 }));
    EXPECT_EQ(packed.err, "");
    // Nothing but the package is left in dist.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "dist"), fs::directory_iterator()), 1);

    const auto info = qv_app({"info", "dist/Notes.qvr"});
    ASSERT_EQ(info.status, 0) << info.err;
    auto package = qvr_open_file(output);
    ASSERT_TRUE(package.ok());
    // info repeats the path as it was typed, here a relative one, whereas pack printed the
    // absolute path of the same file.
    EXPECT_EQ(lines(info.out), (std::vector<std::string>{
                                   "QV desktop app QVR",
                                   "Path: dist/Notes.qvr",
                                   "Format version: 1",
                                   "QV build version: " + package.value()->manifest().qv_version,
                                   "Minimum QV version: " + package.value()->manifest().qv_min_version,
                                   "Application ID: dev.example.notes",
                                   "Application name: Notes",
                                   "Window title: Notes",
                                   "Application version: 1.2.3",
                                   "Run mode: static",
                                   "File count: 3",
                                   "QVR size: " + std::to_string(size) + " bytes",
                                   "Uncompressed size: " + std::to_string(package.value()->uncompressed_bytes()) + " bytes",
                               }));

    // Packing again replaces the package with the new contents.
    write(root_ / "assets/more.js", "more");
    const auto again = qv_app({"pack"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(lines(again.out)[4], "QVR file count: 4");
    auto repacked = qvr_open_file(output);
    ASSERT_TRUE(repacked.ok());
    // The opened package has to list the same four resources the program counted: app.json,
    // index.html, assets/app.js and assets/more.js. This also shows that the old package was
    // replaced and not added to.
    EXPECT_EQ(qvr_list_resources(*repacked.value()).size(), 4u);
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "dist"), fs::directory_iterator()), 1);
}

TEST_F(DesktopCli, PackMakesAProjectOfALoneIndexPageAndRefusesAnEmptyFolder) {
    const auto empty = qv_app({"pack"});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, "Configuration error: The current directory contains neither app.json nor index.html: " +
                             root_.string() + "\n");
    EXPECT_FALSE(fs::exists(root_ / "dist"));

    write(root_ / "index.html", "<p>hi</p>");
    const auto packed = qv_app({"pack"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    // Packing a lone page writes the missing project files into the folder itself, not just into
    // the package. The name QV-APP then comes from the generated configuration and also names the
    // output file.
    EXPECT_TRUE(fs::is_regular_file(root_ / "app.json"));
    EXPECT_TRUE(fs::is_regular_file(root_ / "main.qv"));
    EXPECT_EQ(lines(packed.out).at(1), "Application name: QV-APP");
    EXPECT_TRUE(fs::is_regular_file(root_ / "dist" / "QV-APP.qvr"));
}

// A slash in the name would turn dist/Notes.qvr into a path with one more folder, so both kinds of
// slash are refused. In the second case the JSON text a\\b stands for the name a\b. The third case
// has a number where a string belongs and leaves its message open: an empty start matches every
// text, so the exit status and the absence of dist carry that check.
TEST_F(DesktopCli, ProjectsThatCannotBePackedFailBeforeAnythingIsWritten) {
    const struct {
        std::string app_json;
        std::string error_start;
    } cases[] = {
        {R"({"app": {"name": "a/b"}})", "Configuration error: "},
        {R"({"app": {"name": "a\\b"}})", "Configuration error: "},
        {R"({"app": {"name": "Notes", "version": 7}})", ""},
        {"{not json", "JSON parse error: "},
    };
    for (const auto& c : cases) {
        write(root_ / "app.json", c.app_json);
        write(root_ / "index.html", "x");
        // Both commands have to refuse the project in the same way. As dist must still be absent
        // after pack, the run of build starts from the same folder.
        for (const char* command : {"pack", "build"}) {
            const auto run = qv_app({command});
            EXPECT_EQ(run.status, 1) << c.app_json;
            EXPECT_EQ(run.out, "") << c.app_json;
            // rfind with position 0 looks at the start of the text only, so a result of 0 means
            // that the message begins with error_start.
            EXPECT_EQ(run.err.rfind(c.error_start, 0), 0u) << run.err;
            EXPECT_FALSE(fs::exists(root_ / "dist")) << c.app_json << " " << command;
        }
    }
}

// Takes the built executable apart again: the package at its end, the resources with icons and
// version, the file list and the ELF sections. The configuration gives an icon to the program and
// to the second file association but not to the first, so that the numbering of the icon groups
// can be seen.
TEST_F(DesktopCli, BuildMakesOneExecutableWithItsIconsVersionAndPackage) {
    // The size fields of an ICO entry are one byte each, and 0 stands for 256. The image bytes are
    // plain words because the test compares them as they are and does not decode them.
    const IcoBuildEntry small{.width = 16, .height = 16, .bytes = "sixteen"}, big{.width = 0, .height = 0, .bytes = "big one"},
        doc{.width = 32, .height = 32, .bytes = "document"};
    write(root_ / "icons/app.ico", make_ico({small, big}));
    write(root_ / "icons/doc.ico", make_ico({doc}));
    // Five files match: app.json, index.html, assets/app.js and the two icons. That is the QVR
    // file count expected below.
    notes_project(R"({
      "app": {"id": "dev.example.notes", "name": "Notes", "title": "Notes", "version": "2.10",
              "copyright": "(c) Notes people", "icon": "icons/app.ico",
              "file_associations": [{"extensions": ["note"]}, {"extensions": ["nb"], "icon": "icons/doc.ico"}]},
      "dev": {"console": false},
      "resources": ["app.json", "index.html", "assets/**", "icons/**"]
    })");
    const auto built = qv_app({"build"});
    ASSERT_EQ(built.status, 0) << built.err;
    const fs::path output = root_ / "dist" / "Notes";
    ASSERT_TRUE(fs::is_regular_file(output));
    // The mask keeps the nine read, write and execute bits, so the comparison is exact: everybody
    // can run the program and only the owner can change it.
    EXPECT_EQ(fs::status(output).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    // The read has two layers: it can fail, or succeed and find no bundle. Both have to be ruled
    // out before the payload is used.
    auto payload = exe_bundle_read(output);
    ASSERT_TRUE(payload.ok() && payload->has_value());
    EXPECT_EQ(lines(built.out), (std::vector<std::string>{
                                    "QV desktop app packaging complete",
                                    "Application name: Notes",
                                    "Output file: " + output.string(),
                                    "QVR file count: 5",
                                    "QVR size: " + std::to_string((*payload)->size()) + " bytes",
                                }));
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "dist"), fs::directory_iterator()), 1);

    auto resources = exe_resources_read(output);
    ASSERT_TRUE(resources.ok()) << resources.error().text();
    // This follows from "console": false in the dev part. The next test checks the default, which
    // keeps the console.
    EXPECT_TRUE(exe_resources_windowed(resources.value()));
    // Group 1 is the program's icon. Association icons are numbered from 1000 by their place in
    // the list: the second association has 1001, and 1000 stays free because the first one names
    // no icon.
    auto app_icon = ico_file_from_resources(resources.value(), 1);
    auto doc_icon = ico_file_from_resources(resources.value(), 1001);
    ASSERT_TRUE(app_icon.ok() && app_icon->has_value() && doc_icon.ok() && doc_icon->has_value());
    // The ICO files put together from the resources have to equal the source files byte for byte,
    // so neither the order of the images nor their header fields may change on the way.
    EXPECT_EQ(**app_icon, read_all(root_ / "icons/app.ico"));
    EXPECT_EQ(**doc_icon, read_all(root_ / "icons/doc.ico"));
    // Image numbers run on from one icon to the next: the two images of the program's icon come
    // before the single document image, which has 202.
    EXPECT_EQ(resources->find(kResourceIcon, 202, kLanguageNeutral)->bytes, "document");
    EXPECT_EQ(resources->find(kResourceGroupIcon, 1000, kLanguageNeutral), nullptr);
    // Only fields that the version block shows are filled in. The id is left at its default
    // although the project sets one, and the bytes still have to be equal.
    AppJson config;
    config.app.name = "Notes";
    config.app.title = "Notes";
    config.app.version = "2.10";
    config.app.copyright = "(c) Notes people";
    EXPECT_EQ(resources->find(kResourceVersion, 1, kLanguageEnglishUs)->bytes, version_resource_bytes(config, "Notes").value());

    // bundle-check of the built executable lists the package's files.
    std::vector<std::string> checked;
    // Runs inside the test process and gathers the lines through the callback, since the
    // bundle-check subcommand takes no path here. The files come out sorted by name, not in the
    // order of the resource patterns.
    ASSERT_TRUE(bundle_check(output, [&](const std::string& line) { checked.push_back(line); }).ok());
    EXPECT_EQ(checked, (std::vector<std::string>{"Bundle detected", "Files:", "- app.json", "- assets/app.js",
                                                 "- icons/app.ico", "- icons/doc.ico", "- index.html"}));

    // readelf sees our section beside the program's own.
    const auto sections = run_child("/usr/bin/readelf", {"-S", "-W", output.string()});
    EXPECT_NE(sections.out.find(".qv.resources"), std::string::npos) << sections.err;
    // readelf reports damaged headers on its error stream, so an empty one shows that the added
    // section left the ELF file well formed.
    EXPECT_EQ(sections.err, "");
}

// The project has no dev part and no icon, so this is the build with all defaults. The second
// build runs over the output of the first.
TEST_F(DesktopCli, ABuildKeepsTheConsoleByDefaultAndReplacesTheLastOne) {
    notes_project();
    ASSERT_EQ(qv_app({"build"}).status, 0);
    const fs::path output = root_ / "dist" / "Notes";
    const auto first = fs::file_size(output);
    auto resources = exe_resources_read(output);
    ASSERT_TRUE(resources.ok());
    EXPECT_FALSE(exe_resources_windowed(resources.value()));
    EXPECT_EQ(resources->find_any_language(kResourceGroupIcon, 1), nullptr);  // no icons of its own
    EXPECT_NE(resources->find(kResourceVersion, 1, kLanguageEnglishUs), nullptr);

    write(root_ / "assets/big.js", std::string(100000, 'x'));
    const auto again = qv_app({"build"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(lines(again.out).at(3), "QVR file count: 4");
    // Only a difference is asked for, not an amount: it is enough to show that the file in dist is
    // no longer the first build.
    EXPECT_NE(fs::file_size(output), first);
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "dist"), fs::directory_iterator()), 1);
}

// Starts with a good build and keeps its bytes, then makes later builds fail at different points.
// After each failure the old executable has to be unchanged and alone in dist, so a temporary file
// left behind would raise the count to 2.
TEST_F(DesktopCli, ABuildThatFailsLeavesTheLastOutputAndNoTemporaryFile) {
    notes_project();
    ASSERT_EQ(qv_app({"build"}).status, 0);
    const fs::path output = root_ / "dist" / "Notes";
    const std::string old_bytes = read_all(output);
    // The first content is no ICO file at all and fails at its header. The second is an ICO with
    // two entries, of which the second has a nonzero reserved byte, so it fails only once the
    // entries are read.
    const struct {
        std::string icon_bytes;
        std::string error;
    } cases[] = {
        {"\x89PNG\r\n\x1a\nnot an icon", "Bundle error: icon file is not a valid ICO icon"},
        {make_ico({{}, {.reserved = 1}}), "Bundle error: Invalid icon image entry"},
    };
    write(root_ / "app.ico", cases[0].icon_bytes);
    // The icon file exists and is named in the configuration, so the check for missing files
    // passes and the error has to come from its contents.
    notes_project(R"({"app": {"name": "Notes", "icon": "app.ico"}, "resources": ["app.json", "index.html", "app.ico"]})");
    for (const auto& c : cases) {
        write(root_ / "app.ico", c.icon_bytes);
        const auto run = qv_app({"build"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.error + "\n");
        EXPECT_EQ(read_all(output), old_bytes);
        EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "dist"), fs::directory_iterator()), 1);
    }
    // App icon and association icon images together past the last number.
    write(root_ / "app.ico", make_many_image_ico(40000));
    write(root_ / "doc.ico", make_many_image_ico(25337));
    notes_project(R"({"app": {"name": "Notes", "icon": "app.ico", "file_associations": [{"extensions": ["n"], "icon": "doc.ico"}]},
                      "resources": ["app.json", "index.html", "app.ico", "doc.ico"]})");
    const auto too_many = qv_app({"build"});
    EXPECT_EQ(too_many.err, "Bundle error: Too many icon images\n");
    EXPECT_EQ(read_all(output), old_bytes);
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "dist"), fs::directory_iterator()), 1);
}

// pack and build run one after the other in one project. Each first makes a good output, then runs
// again with changed contents while the last move fails.
TEST_F(DesktopCli, AFailedMoveIntoPlacePutsTheOldOutputBack) {
    notes_project();
    for (const char* command : {"pack", "build"}) {
        ASSERT_EQ(qv_app({command}).status, 0) << command;
        // command is a plain character pointer. One side is turned into a std::string so that the
        // text is compared and not the address.
        const fs::path output = root_ / "dist" / (command == std::string("pack") ? "Notes.qvr" : "Notes");
        const std::string old_bytes = read_all(output);
        // Changes the contents so that a new output would differ from the old one; otherwise equal
        // bytes would prove nothing. In the second round the file still holds "pack" from the
        // first, and the good build includes that before "build" is written.
        write(root_ / "assets/new.js", command);
        const struct {
            int errnum;
            std::string text;
        } cases[] = {
            {EXDEV, "Invalid cross-device link (os error 18)"},
            {ETXTBSY, "; the target file may be running. Close it and try again: Text file busy (os error 26)"},
        };
        for (const auto& c : cases) {
            const auto run = qv_app({command}, c.errnum);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            // The hint for a busy file starts with its own semicolon and follows the path
            // directly, while the plain system text is set off by a colon.
            const std::string separator = c.errnum == ETXTBSY ? "" : ": ";
            EXPECT_EQ(run.err, "Bundle error: Failed to write final output file: " + output.string() + separator + c.text + "\n");
            EXPECT_EQ(read_all(output), old_bytes) << command;
            EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "dist"), fs::directory_iterator()),
                      command == std::string("pack") ? 1 : 2);  // the package of the first round stays
        }
    }
}

// The files are looked for before any output is started, so dist is never created. The place in
// the second message counts from 0: file_associations[1] is the second association, and the first
// one passes because it names no icon.
TEST_F(DesktopCli, MissingIconFilesAreRefusedBeforeAnythingIsMade) {
    write(root_ / "index.html", "x");
    const struct {
        std::string app_json;
        std::string error;
    } cases[] = {
        {R"({"app": {"name": "Notes", "icon": "icons/app.ico"}})",
         "Configuration error: The configured app.icon file does not exist: icons/app.ico"},
        {R"({"app": {"name": "Notes", "file_associations": [{"extensions": ["a"]}, {"extensions": ["b"], "icon": "b.ico"}]}})",
         "Configuration error: The configured app.file_associations[1].icon file does not exist: b.ico"},
    };
    for (const auto& c : cases) {
        write(root_ / "app.json", c.app_json);
        const auto run = qv_app({"build"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.error + "\n");
        EXPECT_FALSE(fs::exists(root_ / "dist"));
    }
}

// Runs the command twice before reading anything. The second run has to succeed over the entries
// of the first and leave the same values.
TEST_F(DesktopCli, AssociateWritesTheFiveValuesAndTheDesktopsFilesEveryTime) {
    for (int round = 0; round < 2; ++round) {
        const auto run = qv_app({"associate"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "Registered the current qv_app as the program for opening .qvr applications\n");
    }
    const auto store = boost::json::parse(read_all(config_home_ / "qv_app" / "registry.json"));
    // The registered path is the resolved one, in quotes so that a folder name with spaces stays
    // one argument.
    const std::string exe = "\"" + fs::canonical(qv_app_binary()).string() + "\"";
    // An absent key gives "(missing)", which shows in the failure text. An absent value name under
    // an existing key throws from at() instead. The empty name is the default value of a registry
    // key.
    const auto value = [&](const char* key, const char* name) -> std::string {
        for (const auto& [k, values] : store.as_object())
            if (k == key) return std::string(values.as_object().at(name).as_string());
        return "(missing)";
    };
    EXPECT_EQ(value("Software\\Classes\\.qvr", ""), "QVLang.QVR");
    EXPECT_EQ(value("Software\\Classes\\.qvr\\OpenWithProgids", "QVLang.QVR"), "");
    EXPECT_EQ(value("Software\\Classes\\QVLang.QVR", ""), "QV QVR App");
    EXPECT_EQ(value("Software\\Classes\\QVLang.QVR\\DefaultIcon", ""), exe + ",0");
    // "%1" is the registry's placeholder for the opened file. The desktop entry below uses %f for
    // the same purpose, without quotes, as the desktop entry format wants it.
    EXPECT_EQ(value("Software\\Classes\\QVLang.QVR\\shell\\open\\command", ""), exe + " run \"%1\"");

    // The desktop's side: an entry that runs packages, our type for *.qvr
    // with that entry as its default.
    const std::string entry = read_all(data_home_ / "applications" / "QVLang.QVR.desktop");
    // The newlines on both sides make this match a whole line, so extra arguments after %f would
    // be noticed.
    EXPECT_NE(entry.find("\nExec=" + exe + " run %f\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nMimeType=application/x-qvr;\n"), std::string::npos) << entry;
    const std::string package = read_all(data_home_ / "mime" / "packages" / "QVLang.QVR.xml");
    EXPECT_NE(package.find("<mime-type type=\"application/x-qvr\">"), std::string::npos) << package;
    EXPECT_NE(package.find("<glob pattern=\"*.qvr\"/>"), std::string::npos) << package;
    EXPECT_NE(read_all(config_home_ / "mimeapps.list").find("application/x-qvr=QVLang.QVR.desktop"), std::string::npos);
}

// Output is compared to the last newline here. When a row fails with an empty err, any error text
// will do but there has to be one: the message for missing.qvr is left open in this way. "Pack"
// shows that subcommands are told apart by case.
TEST_F(DesktopCli, TheOtherWordsOfTheTable) {
    const std::string usage = "Usage: qv_app [run|pack|info|associate|build|bundle-check|export]";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"export"}, 0, "qv_app export: platform export support will be added later; target platform: current\n", ""},
        {{"export", "linux"}, 0, "qv_app export: platform export support will be added later; target platform: linux\n", ""},
        {{"bundle-check"}, 0, "No bundle detected\n", ""},
        {{"info"}, 1, "", "Configuration error: Usage: qv_app info <app.qvr>\n"},
        {{"info", "missing.qvr"}, 1, "", ""},
        {{"frobnicate"}, 1, "", "Configuration error: Unknown command: frobnicate\n" + usage + "\n"},
        {{"Pack"}, 1, "", "Configuration error: Unknown command: Pack\n" + usage + "\n"},
        {{"--qv-runtime-run-qvr-v1"}, 1, "", "Configuration error: Internal QVR launch argument is missing a file path\n"},
    };
    for (const auto& c : cases) {
        const auto run = qv_app(c.args);
        EXPECT_EQ(run.status, c.status) << c.args[0];
        EXPECT_EQ(run.out, c.out) << c.args[0];
        if (!c.err.empty()) EXPECT_EQ(run.err, c.err);
        else if (c.status != 0) EXPECT_FALSE(run.err.empty());
    }
}

}  // namespace
}  // namespace qv::test
