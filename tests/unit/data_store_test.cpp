// The data store: keys, the 4 MiB bound, files that are private, replaced
// whole and read back as JSON.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/commands/data_store.h"
#include "production_test_support.h"

namespace qv {
namespace {

using testing::mode_of;
using testing::read_text;
using testing::write_text;

// Stores JSON values by key and loads them again, each in its own file in the sessions folder of a
// temporary data root. Some tests write or create entries there directly, to reach states that
// storing would refuse or never produce, such as broken JSON, an oversized file or a folder in a
// file's place.
const AppDataName kNotes = testing::fixed_data_name("com.example.notes");

class DataStore : public testing::TempHome {
protected:
    std::string file(const std::string& key) const { return data_root() + "/sessions/" + key + ".json"; }
};

TEST_F(DataStore, KeysAndNames) {
    // Storing and loading must agree on every key: 64 characters pass and 65 do not, and a dot, a
    // slash or an empty key is refused.
    const struct {
        std::string key;
        bool ok;
    } keys[] = {{std::string(64, 'k'), true}, {std::string(65, 'k'), false}, {"a.b", false},
                {"a-b_C9", true},             {"", false},                   {"a/b", false}};
    for (const auto& c : keys) {
        auto stored = data_store(kNotes, c.key, boost::json::value(1));
        auto loaded = data_load(kNotes, c.key);
        EXPECT_EQ(stored.ok(), c.ok) << c.key;
        EXPECT_EQ(loaded.ok(), c.ok) << c.key;
        if (!c.ok) {
            EXPECT_EQ(stored.error(), "Invalid application data key format");
        }
    }
    const AppDataName spaced = testing::fixed_data_name("My App");
    // The key is valid here, so the error can come only from the space in the name.
    EXPECT_EQ(data_store(spaced, "k", nullptr).error(), "Application name is not valid for a secure data directory");
    EXPECT_EQ(data_load(spaced, "k").error(), "Application name is not valid for a secure data directory");
}

TEST_F(DataStore, ValuesComeBackAsStored) {
    // A key never stored loads as null without an error, just like a stored null, so a caller
    // cannot tell the two apart.
    EXPECT_TRUE(data_load(kNotes, "never").value().is_null());
    const boost::json::value value = boost::json::parse(R"({"b":[1,2.5,"x",null,true],"a":{"deep":{}}})");
    ASSERT_TRUE(data_store(kNotes, "doc", value).ok());
    EXPECT_EQ(data_load(kNotes, "doc").value(), value);
    // The file is written without spacing; this check works because no string in the value
    // contains a space.
    EXPECT_EQ(read_text(file("doc")).find_first_of(" \n"), std::string::npos);
    EXPECT_EQ(mode_of(data_root()), 0700u);
    EXPECT_EQ(mode_of(data_root() + "/sessions"), 0700u);
    EXPECT_EQ(mode_of(file("doc")), 0600u);
    ASSERT_TRUE(data_store(kNotes, "doc", nullptr).ok());
    EXPECT_TRUE(data_load(kNotes, "doc").value().is_null());
    EXPECT_EQ(read_text(file("doc")), "null");
}

TEST_F(DataStore, FourMebibytesExactly) {
    // A string's JSON is its text and two quotes.
    const boost::json::value fits(std::string(kDataFileLimit - 2, 'x'));
    // With its two quotes this text takes kDataFileLimit + 1 bytes, one too many.
    const boost::json::value over(std::string(kDataFileLimit - 1, 'x'));
    ASSERT_TRUE(data_store(kNotes, "big", fits).ok());
    EXPECT_EQ(data_store(kNotes, "big", over).error(), "An application data file cannot exceed 4 MiB");
    // The refused store must leave the earlier value in place.
    EXPECT_EQ(data_load(kNotes, "big").value(), fits);
    // Written directly, the file avoids the check made when storing. Spaces alone are not valid
    // JSON, so getting the size error shows that the size is checked before parsing.
    write_text(file("grown"), std::string(kDataFileLimit + 1, ' '));
    EXPECT_EQ(data_load(kNotes, "grown").error(), "Application data file exceeds the 4 MiB limit");
}

TEST_F(DataStore, HandEditedFilesAndFolders) {
    write_text(file("broken"), "{not json");
    auto loaded = data_load(kNotes, "broken");
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().rfind("Failed to parse application data: ", 0), 0u) << loaded.error();
    // Storing replaces the file whole, so broken old content does not get in the way.
    ASSERT_TRUE(data_store(kNotes, "broken", boost::json::value(7)).ok());
    EXPECT_EQ(data_load(kNotes, "broken").value(), boost::json::value(7));
    std::filesystem::create_directories(file("folder"));
    EXPECT_TRUE(data_load(kNotes, "folder").value().is_null());
    EXPECT_EQ(data_store(kNotes, "folder", nullptr).error(), "Atomic replacement failed: Is a directory (os error 21)");
    // The exact list also shows that the failed replacement leaves no temporary file behind.
    EXPECT_EQ(testing::names_in(data_root() + "/sessions"), (std::vector<std::string>{"broken.json", "folder.json"}));
}

}  // namespace
}  // namespace qv
