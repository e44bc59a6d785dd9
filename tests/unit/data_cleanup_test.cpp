// The data clean-up: previews and their one-time tickets, links refused
// before anything goes, and only the five folders deleted.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/commands/data_cleanup.h"
#include "production_test_support.h"

namespace qv {
namespace {

using testing::write_text;

// Runs the clean-up's two steps against a temporary home: prepare scans the data root and leaves a
// ticket in the shared state, and confirm uses that ticket to delete. The tests change files, the
// ticket's age or the name between the two calls to see what confirm checks for itself. The last
// test needs no files and checks only how target paths are compared with the root.
const AppDataName kNotes = testing::fixed_data_name("com.example.notes");

class DataCleanup : public testing::TempHome {
protected:
    // Creates three of the five folders with files of 5, 2 and 1 bytes, so the expected counts
    // below depend on these texts. The file beside the folders and the one in the workspace must
    // outlive every clean-up.
    void fill() {
        write_text(data_root() + "/sessions/a.json", "12345");
        write_text(data_root() + "/logs/deep/b.log", "12");
        write_text(data_root() + "/credentials/c.json", "1");
        write_text(data_root() + "/kept.txt", "not a category");
        write_text(home + "/workspace/file", "untouched");
    }
    // Carries the ticket from prepare to confirm. GoogleTest builds a new fixture for each test,
    // so no ticket passes from one test to another.
    ProductionState state;
};

TEST_F(DataCleanup, PreviewThenConfirmDeletesTheFiveFolders) {
    fill();
    // Adds a fourth counted file of 3 bytes, which makes the totals 4 files and 5 + 2 + 3 + 1 = 11
    // bytes.
    write_text(data_root() + "/temp", "abc");  // a file where a folder would be
    auto preview = data_cleanup_prepare(state, kNotes);
    ASSERT_TRUE(preview.ok()) << preview.error();
    EXPECT_EQ(preview->confirm_token.size(), 32u);
    // The comparison covers order too, and a folder that does not exist is still listed, with
    // zeros.
    const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> expected = {
        {"knowledge_cache", 0, 0}, {"sessions", 1, 5}, {"logs", 1, 2}, {"temp", 1, 3}, {"credentials", 1, 1}};
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> seen;
    for (const CleanupCategory& c : preview->categories) seen.emplace_back(c.name, c.files, c.bytes);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(preview->total_files, 4u);
    EXPECT_EQ(preview->total_bytes, 11u);
    EXPECT_EQ(preview->boundary, "Only fixed application-owned subdirectories under " + data_root() +
                                     " will be cleared; open workspaces will not be accessed or deleted");
    auto done = data_cleanup_confirm(state, kNotes, preview->confirm_token);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(done->cleared, (std::vector<std::string>{"knowledge_cache", "sessions", "logs", "temp", "credentials"}));
    EXPECT_EQ(done->removed_files, 4u);
    EXPECT_EQ(done->removed_bytes, 11u);
    // The folders themselves must be gone, not just emptied, and so must the plain file named
    // temp.
    EXPECT_EQ(testing::names_in(data_root()), std::vector<std::string>{"kept.txt"});
    EXPECT_EQ(testing::read_text(home + "/workspace/file"), "untouched");
    EXPECT_EQ(boost::json::serialize(to_json(done.value())),
              R"({"cleared":["knowledge_cache","sessions","logs","temp","credentials"],"removed_files":4,)"
              R"("removed_bytes":11,"workspace_untouched":true})");
}

TEST_F(DataCleanup, EachTicketServesOneAttempt) {
    const std::string no_preview = "Obtain a data cleanup preview and complete secondary confirmation first";
    const std::string invalid = "Data cleanup confirmation ticket is invalid or expired";
    // Nothing has been prepared yet, so the error asks for a preview instead of calling the ticket
    // invalid.
    EXPECT_EQ(data_cleanup_confirm(state, kNotes, "x").error(), no_preview);
    const struct {
        std::string token;  // "" for the preview's own
        std::chrono::seconds age;
        AppDataName name;
        std::string error;  // "" for success
    } cases[] = {
        {"forged", std::chrono::seconds(0), kNotes, invalid},
        {"", std::chrono::seconds(121), kNotes, invalid},
        {"", std::chrono::seconds(0), testing::fixed_data_name("com.example.mail"), invalid},
        {"", std::chrono::seconds(119), kNotes, ""},
    };
    // Each round prepares a new ticket, since the one before is used up even by a forged token or
    // a wrong name.
    for (const auto& c : cases) {
        auto preview = data_cleanup_prepare(state, kNotes);
        ASSERT_TRUE(preview.ok());
        // Moving the creation time back replaces waiting: a ticket aged 121 seconds is refused and
        // one aged 119 is accepted.
        lock_production_state(state).value()->cleanup_ticket->created -= c.age;
        const std::string token = c.token.empty() ? preview->confirm_token : c.token;
        // In the third case the token is the right one but the name differs from the previewed
        // one, so a ticket counts only for the name it was made for.
        auto r = data_cleanup_confirm(state, c.name, token);
        EXPECT_EQ(r.ok() ? std::string() : r.error(), c.error) << c.token << " " << c.age.count();
        // Spent, whatever the outcome.
        EXPECT_EQ(data_cleanup_confirm(state, kNotes, preview->confirm_token).error(), no_preview);
    }
    // An empty data root previews zeros and clears all five names.
    auto preview = data_cleanup_prepare(state, kNotes).value();
    EXPECT_EQ(preview.total_files, 0u);
    EXPECT_EQ(data_cleanup_confirm(state, kNotes, preview.confirm_token).value().cleared.size(), 5u);
}

TEST_F(DataCleanup, LinksStopEverythingBeforeAnyDeletion) {
    fill();
    auto preview = data_cleanup_prepare(state, kNotes);
    ASSERT_TRUE(preview.ok());
    // The link appears after the preview, so confirm has to look through the tree again and cannot
    // rely on the earlier scan.
    std::filesystem::create_directory_symlink(home + "/workspace", data_root() + "/logs/deep/link");
    const std::string tree = "Application data cleanup tree cannot contain symbolic links or junctions";
    EXPECT_EQ(data_cleanup_confirm(state, kNotes, preview->confirm_token).error(), tree);
    EXPECT_EQ(data_cleanup_prepare(state, kNotes).error(), tree);
    // The sessions folder is listed before logs, where the link lies. Its file survives only if
    // all folders are checked before the first deletion.
    EXPECT_TRUE(std::filesystem::exists(data_root() + "/sessions/a.json"));
    // This removes the link itself and leaves its target alone. The preview that then succeeds
    // leaves the ticket that the last check of this test looks for.
    std::filesystem::remove(data_root() + "/logs/deep/link");
    ASSERT_TRUE(data_cleanup_prepare(state, kNotes).ok());
    // Here the category folder is itself the link, which has its own error text, unlike a link
    // found deeper in the tree.
    std::filesystem::create_directory_symlink(home + "/workspace", data_root() + "/temp");
    EXPECT_EQ(data_cleanup_prepare(state, kNotes).error(),
              "Application data cleanup directory cannot be a symbolic link or junction");
    EXPECT_EQ(testing::read_text(home + "/workspace/file"), "untouched");
    // A failed preview keeps the ticket before it.
    EXPECT_TRUE(lock_production_state(state).value()->cleanup_ticket.has_value());
}

TEST(DataCleanupBoundary, TargetsLieDirectlyInTheRoot) {
    // Doubled and trailing slashes make no difference, while the root itself and anything two
    // levels down are refused. The last target, /d/.nx/logs, begins with the characters of /d/.n,
    // so a bare text prefix test would wrongly accept it.
    const struct {
        std::string target;
        bool ok;
    } cases[] = {{"/d/.n/logs", true},  {"/d/.n//logs/", true}, {"/d/.n", false},
                 {"/d/.n/a/logs", false}, {"/d/logs", false},    {"/d/.nx/logs", false}};
    for (const auto& c : cases) {
        auto r = check_cleanup_boundary("/d/.n", c.target);
        EXPECT_EQ(r.ok(), c.ok) << c.target;
        if (!r) {
            EXPECT_EQ(r.error(), "Data cleanup target crosses the application-owned directory boundary");
        }
    }
}

}  // namespace
}  // namespace qv
