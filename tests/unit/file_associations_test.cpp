// A packaged application's file associations: the registry values that
// name its types and open command, and the freedesktop texts made of them.
#include <gtest/gtest.h>

#include "app/system/file_associations.h"
#include "app/system/freedesktop_export.h"

namespace qv {
namespace {

// An empty id is marked as generated, which makes the name part of the registry keys come from the
// app's name instead.
AppJson config_with(std::string id, std::string name, std::vector<FileAssociationConfig> entries) {
    AppJson config;
    config.app.id = std::move(id);
    config.app.id_generated = config.app.id.empty();
    config.app.name = std::move(name);
    config.app.title = "Notes";
    config.app.file_associations = std::move(entries);
    return config;
}

// A failure is recorded here but does not stop the calling test: it gets an empty list, so callers
// assert the size before they index into it.
std::vector<RegistryValue> values_of(const AppJson& config) {
    auto values = file_association_registry_values(config, "/opt/notes/notes");
    EXPECT_TRUE(values.ok()) << (values.ok() ? "" : values.error().display_text());
    return values.ok() ? values.value() : std::vector<RegistryValue>{};
}

TEST(FileAssociations, OneExtensionWritesItsTypeCommandAndMenuEntry) {
    // Icon, description and menu text are left empty, so the defaults show: the executable's icon
    // 0, "Notes Document" and "Open with Notes".
    const auto values = values_of(config_with("com.example.notes", "Notes", {{{"qvnote"}, {}, {}, {}}}));
    // Rows are key, value name and text; nullopt as the name means the key's default value. Under
    // OpenWithProgids the type is the value's name and the text is empty. Rows are compared by
    // index, so their order counts.
    const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> expected = {
        {"Software\\Classes\\.qvnote", std::nullopt, "QVApp.com_example_notes.qvnote"},
        {"Software\\Classes\\.qvnote\\OpenWithProgids", "QVApp.com_example_notes.qvnote", ""},
        {"Software\\Classes\\QVApp.com_example_notes.qvnote", std::nullopt, "Notes Document"},
        {"Software\\Classes\\QVApp.com_example_notes.qvnote\\DefaultIcon", std::nullopt, "\"/opt/notes/notes\",0"},
        {"Software\\Classes\\QVApp.com_example_notes.qvnote\\shell\\open\\command", std::nullopt,
         "\"/opt/notes/notes\" \"%1\""},
        {"Software\\Classes\\SystemFileAssociations\\.qvnote\\shell\\QVApp.com_example_notes", std::nullopt,
         "Open with Notes"},
        {"Software\\Classes\\SystemFileAssociations\\.qvnote\\shell\\QVApp.com_example_notes", "Icon",
         "\"/opt/notes/notes\",0"},
        {"Software\\Classes\\SystemFileAssociations\\.qvnote\\shell\\QVApp.com_example_notes\\command",
         std::nullopt, "\"/opt/notes/notes\" \"%1\""},
    };
    ASSERT_EQ(values.size(), expected.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(values[i].key, std::get<0>(expected[i])) << i;
        EXPECT_EQ(values[i].name, std::get<1>(expected[i])) << i;
        EXPECT_EQ(values[i].text, std::get<2>(expected[i])) << i;
    }
}

TEST(FileAssociations, AnEntrysIconCountsEveryEntryBeforeIt) {
    const auto values = values_of(config_with(
        "", "Notes", {{{"a"}, {}, {}, {}}, {{"b", "c"}, "icons/b.ico", "B file", "Edit in Notes"}}));
    // One extension takes eight values, so three give 24: "a" starts at 0, "b" at 8 and "c" at 16.
    ASSERT_EQ(values.size(), 24u);
    // The second entry's extensions: description, icon 1001 and menu text of their own.
    for (const std::size_t first : {8u, 16u}) {
        EXPECT_EQ(values[first + 2].text, "B file");
        // Windows reads a negative number after the comma as a resource id, not a position. This
        // entry has index 1, hence 1000 + 1: the first entry counts although it has no icon.
        EXPECT_EQ(values[first + 3].text, "\"/opt/notes/notes\",-1001");
        EXPECT_EQ(values[first + 5].text, "Edit in Notes");
        // The menu entry shows the executable's first icon whatever the entry's own.
        EXPECT_EQ(values[first + 6].text, "\"/opt/notes/notes\",0");
    }
    EXPECT_EQ(values[0].text, "QVApp.Notes.a");  // a generated id: the name part comes from the name
    EXPECT_EQ(values[3].text, "\"/opt/notes/notes\",0");
}

TEST(FileAssociations, TheNamePartKeepsLettersDigitsAndHyphens) {
    // A given id wins over the name, and "App" stands in when both are empty. The third name has
    // nine bytes but five characters, of which only the "t" survives.
    const struct {
        std::string id, name, part;
    } cases[] = {
        {"com.example.notes", "ignored", "com_example_notes"},
        {"", "My Notes-2", "My_Notes-2"},
        {"", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "_t___"},  // one "_" per character
        {"", "", "App"},
    };
    for (const auto& c : cases) EXPECT_EQ(association_name_part(config_with(c.id, c.name, {}).app), c.part) << c.name;
}

TEST(FileAssociations, FreedesktopTextsListEveryTypeAndDefineOnlyOurs) {
    const AppJson config = config_with("com.example.notes", "Notes", {});
    // The flag marks a type of the app's own: both types go into MimeType, but only the flagged
    // one is defined in the MIME package.
    const std::vector<AssociatedType> types = {
        {"qvnote", "application/x-qvapp-com_example_notes-qvnote", true, "Notes & <more>"},
        {"txt", "text/plain", false, "Notes Document"},
    };
    EXPECT_EQ(association_desktop_id(config.app), "QVApp.com_example_notes.desktop");
    // The extension is lowercased, so "QVNote" names the same type as "qvnote".
    EXPECT_EQ(association_own_type(config.app, "QVNote"), "application/x-qvapp-com_example_notes-qvnote");
    // Exec is escaped twice: quoting puts a backslash before the quote, dollar and backslash, then
    // the string rule doubles every backslash. The path's single backslash thus becomes four. The
    // percent is doubled so that it is not read as a field code like %f.
    EXPECT_EQ(association_desktop_entry_text(config.app, "/opt/my notes/a\"b$%\\c", types),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Notes\n"
              "Exec=\"/opt/my notes/a\\\\\"b\\\\$%%\\\\\\\\c\" %f\n"
              "Terminal=false\n"
              "NoDisplay=true\n"
              "MimeType=application/x-qvapp-com_example_notes-qvnote;text/plain;\n");
    EXPECT_EQ(association_mime_package_text(types),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
              "  <mime-type type=\"application/x-qvapp-com_example_notes-qvnote\">\n"
              "    <comment>Notes &amp; &lt;more&gt;</comment>\n"
              "    <glob pattern=\"*.qvnote\"/>\n"
              "  </mime-type>\n"
              "</mime-info>\n");
}

}  // namespace
}  // namespace qv
