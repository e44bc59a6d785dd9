// A packaged application's file associations at start, in a private home
// (run by run_isolated.sh): the desktop names our own type and entry for an
// unknown extension, a known type keeps its default, the registry store
// holds the values, and a second start writes the same again.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/state/app_icon.h"
#include "app/system/file_associations.h"
#include "bundle/icon_resources.h"
#include "bundle/registry_store.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

fs::path home() { return std::getenv("HOME"); }

// A file that cannot be opened reads as an empty string, so the text searches below fail on a
// missing file instead of throwing.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What a command prints, without the trailing line break.
std::string output_of(const std::string& command) {
    // Only standard output is collected and the exit status is dropped; a command whose messages
    // on standard error matter has to add 2>&1 itself.
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// xdg-mime as a GNOME session runs it: types come from GIO's database.
std::string xdg_mime(const std::string& args) { return output_of("XDG_CURRENT_DESKTOP=GNOME xdg-mime " + args); }

// Two kinds of association in one configuration: qvnote, which no system type covers, with a
// description of its own, and txt and md, which have system types and no description.
AppJson notes_config() {
    auto config = parse_app_json(R"({"app": {"id": "com.example.notes", "name": "Notes", "title": "Notes",
        "file_associations": [{"extensions": ["qvnote"], "description": "Notes file"},
                              {"extensions": ["txt", "md"]}]}})");
    // ASSERT_ macros need a function that returns void, so a parse error is only recorded here and
    // the caller goes on with a default AppJson.
    EXPECT_TRUE(config.ok()) << (config.ok() ? "" : config.error().display_text());
    return config.ok() ? config.value() : AppJson{};
}

TEST(FileAssociationsAtStart, OurTypeOpensWithUsAndKnownTypesKeepTheirDefault) {
    ASSERT_NE(std::getenv("QV_TEST_ISOLATED_HOME"), nullptr) << "run through run_isolated.sh";
    // The blank in the folder name is deliberate: the command in the desktop entry and the one in
    // the registry store both have to quote the path.
    const fs::path exe = home() / "my apps" / "notes";
    fs::create_directories(exe.parent_path());
    std::ofstream(exe) << "#!/bin/sh\n";
    fs::permissions(exe, fs::perms::owner_all);
    std::ofstream(home() / "a.qvnote") << "note";
    std::ofstream(home() / "a.txt") << "text";
    // Asked before registering and compared afterwards, so the test holds whatever default the
    // system has for text files.
    const std::string text_default = xdg_mime("query default text/plain");

    const AppJson config = notes_config();
    auto registered = register_file_associations(config, exe);
    ASSERT_TRUE(registered.ok()) << registered.error().display_text();

    // The dots of the id com.example.notes turn into underscores and the extension comes last,
    // which gives com_example_notes-qvnote.
    const std::string own_type = "application/x-qvapp-com_example_notes-qvnote";
    EXPECT_EQ(xdg_mime("query filetype '" + (home() / "a.qvnote").string() + "'"), own_type);
    EXPECT_EQ(xdg_mime("query default " + own_type), "QVApp.com_example_notes.desktop");
    EXPECT_EQ(xdg_mime("query filetype '" + (home() / "a.txt").string() + "'"), "text/plain");
    EXPECT_EQ(xdg_mime("query default text/plain"), text_default);

    const fs::path entry = home() / ".local/share/applications/QVApp.com_example_notes.desktop";
    const std::string entry_text = read_all(entry);
    // Our own type stands first; the known ones follow as text/markdown, text/plain, although the
    // configuration lists txt before md.
    EXPECT_NE(entry_text.find("MimeType=" + own_type + ";text/markdown;text/plain;\n"), std::string::npos) << entry_text;
    EXPECT_NE(entry_text.find("Exec=\"" + exe.string() + "\" %f\n"), std::string::npos) << entry_text;
    // grep -c prints 0 when no line matches, so "0" means that the validator's output has no line
    // with "error" in it.
    EXPECT_EQ(output_of("desktop-file-validate '" + entry.string() + "' 2>&1 | grep -c error"), "0");
    EXPECT_NE(read_all(home() / ".local/share/applications/mimeinfo.cache").find(own_type), std::string::npos);

    // The extension's key names a class, and the class's key holds the open command checked below:
    // .qvnote leads to QVApp.com_example_notes.qvnote and from there to shell\open\command.
    EXPECT_EQ(registry_get_value("Software\\Classes\\.qvnote", std::nullopt), "QVApp.com_example_notes.qvnote");
    // The association of md has no description, so its text is made from the application: "Notes"
    // gives "Notes Document".
    EXPECT_EQ(registry_get_value("Software\\Classes\\QVApp.com_example_notes.md", std::nullopt), "Notes Document");
    EXPECT_EQ(registry_get_value("Software\\Classes\\QVApp.com_example_notes.qvnote\\shell\\open\\command",
                                 std::nullopt),
              "\"" + exe.string() + "\" \"%1\"");

    // A second start writes the same keys, values and files again.
    const fs::path store = *registry_store_folder() / kRegistryStoreFile;
    // Both texts are read before the second call, so an entry that it appended or wrote in another
    // order would show as a difference.
    const std::string store_text = read_all(store), list_text = read_all(home() / ".config/mimeapps.list");
    auto again = register_file_associations(config, exe);
    ASSERT_TRUE(again.ok()) << again.error().display_text();
    EXPECT_EQ(read_all(store), store_text);
    EXPECT_EQ(read_all(home() / ".config/mimeapps.list"), list_text);
    EXPECT_EQ(read_all(entry), entry_text);
    EXPECT_EQ(xdg_mime("query default " + own_type), "QVApp.com_example_notes.desktop");
}

TEST(FileAssociationsAtStart, TheIconsOfABuiltExecutableBecomeTheTypesAndTheEntrysIcons) {
    ASSERT_NE(std::getenv("QV_TEST_ISOLATED_HOME"), nullptr) << "run through run_isolated.sh";
    const fs::path exe = home() / "built" / "notes";
    fs::create_directories(exe.parent_path());
    // A real executable is needed here, not the shell script of the first test, because icon
    // resources are written into it. Overwriting lets the test run again in the same home.
    fs::copy_file("/usr/bin/true", exe, fs::copy_options::overwrite_existing);
    // What a build writes for an app.icon and the first association's icon.
    const std::string app_ico = std::string(default_icon_bytes());
    // Both groups get the same pictures, so the checks below are about where the icon files land
    // and not about what they show.
    auto records = icon_group_resources({{kAppIconGroupId, read_ico_images(app_ico).value()},
                                         {1000, read_ico_images(app_ico).value()}});
    ASSERT_TRUE(records.ok());
    ASSERT_TRUE(write_icon_resources(exe, std::move(records).value()).ok());

    auto registered = register_file_associations(notes_config(), exe);
    ASSERT_TRUE(registered.ok()) << registered.error().display_text();
    const fs::path hicolor = home() / ".local/share/icons/hicolor";
    // Three sizes stand for the set. An icon theme names a type's icon after the type with a dash
    // for the slash, hence application-x-qvapp-... for application/x-qvapp-....
    for (const char* size : {"16x16", "48x48", "256x256"}) {
        EXPECT_TRUE(fs::is_regular_file(hicolor / size / "mimetypes/application-x-qvapp-com_example_notes-qvnote.png"))
            << size;
        EXPECT_TRUE(fs::is_regular_file(hicolor / size / "apps/QVApp.com_example_notes.png")) << size;
    }
    // Known types keep the system's icons.
    EXPECT_FALSE(fs::exists(hicolor / "16x16/mimetypes/text-plain.png"));
    const std::string entry_text = read_all(home() / ".local/share/applications/QVApp.com_example_notes.desktop");
    // The icon is given by name, without folder or suffix, and matches the png under apps above.
    // The line breaks on both sides make the search match a whole line.
    EXPECT_NE(entry_text.find("\nIcon=QVApp.com_example_notes\n"), std::string::npos) << entry_text;
}

}  // namespace
}  // namespace qv
