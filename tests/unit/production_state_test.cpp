// The production commands' shared rules: identifiers, data names, the data
// folder and its categories, the state lock and the bounded tail buffer.
#include <gtest/gtest.h>

#include "app/commands/production_state.h"
#include "production_test_support.h"

namespace qv {
namespace {

using testing::ScopedEnv;

// Checks the rules beneath the production commands without going through a dispatcher. Table tests
// cover which identifiers and data names pass, how the data folder is chosen from the environment,
// and how a bounded buffer drops its oldest bytes. The state tests fill a ProductionState under
// its lock, let the lock go, and then check what release and poisoning leave behind. Errors are
// compared as whole texts, so a reworded message has to be changed here too.
TEST(ProductionState, IdentifierRule) {
    const struct {
        std::string value;
        bool ok;
    } cases[] = {
        {std::string(128, 'a'), true}, {std::string(129, 'a'), false}, {"a.b_c-D9", true}, {"", false},
        {"a/b", false},                {" a", false},                  {"é", false},
        {"..", true},
    };
    for (const auto& c : cases) {
        auto r = validate_identifier(c.value, "credential_id");
        EXPECT_EQ(r.ok(), c.ok) << c.value;
        if (!r) {
            EXPECT_EQ(r.error(), "Invalid credential_id format");
        }
    }
    // The explicit length keeps the NUL inside the text; built from a plain C string it would end
    // after "a", which is a valid identifier.
    EXPECT_EQ(validate_identifier(std::string("a\0b", 3), "workspace_id").error(), "Invalid workspace_id format");
}

TEST(ProductionState, DataNameRule) {
    // Blanks around a name are trimmed, but one inside it is refused. Eighty characters is the
    // longest name, and a name of dots alone fails although a leading dot is fine.
    const struct {
        std::string name;
        std::optional<std::string> result;
    } cases[] = {
        {"  com.example.notes \t", "com.example.notes"},
        {"...", std::nullopt},
        {std::string(80, 'n'), std::string(80, 'n')},
        {std::string(81, 'n'), std::nullopt},
        {"My App", std::nullopt},
        {"", std::nullopt},
        {".notes", ".notes"},
        {"a/b", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = validate_app_data_name(c.name);
        // Stops here on a mismatch, because the branches below read the value or the error that
        // this line has established.
        ASSERT_EQ(r.ok(), c.result.has_value()) << c.name;
        if (r)
            EXPECT_EQ(r.value(), *c.result);
        else
            EXPECT_EQ(r.error(), "Application name is not valid for a secure data directory");
    }
}

TEST(ProductionState, DataRootFollowsTheVariablesInOrder) {
    ScopedEnv env;
    // An empty variable counts as unset, so the second row falls through to the profile folder.
    // The folder name gets exactly one leading dot, whatever the name had: "notes", ".notes" and
    // "..notes" all end as ".notes", and the slash after "/h/" is not doubled.
    const struct {
        std::optional<std::string> data_home, profile, home;
        std::string name;
        std::optional<std::string> root;
    } cases[] = {
        {"/d", "/p", "/h", "com.example.notes", "/d/.com.example.notes"},
        {"", "/p", "/h", "notes", "/p/.notes"},
        {std::nullopt, "", "/h/", "..notes", "/h/.notes"},
        {std::nullopt, std::nullopt, "/h", ".notes", "/h/.notes"},
        {"", "", "", "notes", std::nullopt},
    };
    for (const auto& c : cases) {
        // All three are set or unset for each row, so no value is carried over from the row
        // before.
        env.set("QV_APP_DATA_HOME", c.data_home);
        env.set("USERPROFILE", c.profile);
        env.set("HOME", c.home);
        auto r = app_data_root(c.name);
        ASSERT_EQ(r.ok(), c.root.has_value()) << c.name;
        if (r)
            EXPECT_EQ(r.value(), *c.root);
        else
            EXPECT_EQ(r.error(), "USERPROFILE/HOME is unavailable; cannot determine application data directory");
    }
}

TEST(ProductionState, CategoriesAndCredentialPath) {
    ScopedEnv env;
    env.set("QV_APP_DATA_HOME", "/d");
    const auto categories = cleanup_categories("/d/.n");
    const char* expected[][2] = {{"knowledge_cache", "/d/.n/knowledge-cache"},
                                 {"sessions", "/d/.n/sessions"},
                                 {"logs", "/d/.n/logs"},
                                 {"temp", "/d/.n/temp"},
                                 {"credentials", "/d/.n/credentials"}};
    // Rows are matched by position, so the order of the categories is part of the check. A sixth
    // category needs a sixth row above before this loop can index it.
    for (std::size_t i = 0; i < categories.size(); ++i) {
        EXPECT_EQ(categories[i].name, expected[i][0]);
        EXPECT_EQ(categories[i].path, expected[i][1]);
    }
    // The data name "n" gives the folder "/d/.n", the same root as the categories above.
    EXPECT_EQ(credential_file_path("n", "api").value(), "/d/.n/credentials/api.json");
    EXPECT_EQ(credential_file_path("n", "a/b").error(), "Invalid credential_id format");
}

TEST(ProductionState, PoisonedLockIsRefused) {
    ProductionState state;
    // The guard is a temporary that is gone at the end of this statement, so the state is free
    // again for the next lines.
    EXPECT_TRUE(lock_production_state(state).ok());
    state.poison_for_test();
    EXPECT_EQ(lock_production_state(state).error(), "Production desktop API state lock is poisoned");
}

// A process record the state only carries: an alias of a number, never
// looked into (the process commands define the record).
std::shared_ptr<ManagedProcess> process_token(int number) {
    // The pointer shares ownership of the int but hands out its address under the other type;
    // `token_number` casts it back, and nothing may dereference it as a ManagedProcess.
    auto owner = std::make_shared<int>(number);
    return std::shared_ptr<ManagedProcess>(owner, reinterpret_cast<ManagedProcess*>(owner.get()));
}

int token_number(const std::shared_ptr<ManagedProcess>& p) { return *reinterpret_cast<const int*>(p.get()); }

TEST(ProductionState, ReleaseCancelsStreamsAndStopsProcessesOutsideTheLock) {
    ProductionState state;
    std::vector<std::shared_ptr<IoCancellation>> signals;
    {
        // The block ends the guard's life before the release below takes the same lock.
        auto guard = lock_production_state(state).value();
        for (const char* id : {"a", "b"}) {
            guard->http_streams[id] = HttpStreamRegistration{};
            // A copy of the signal is kept because release empties the map, and the test still has
            // to see that it was cancelled.
            signals.push_back(guard->http_streams[id].cancelled);
        }
        guard->processes["p1"] = process_token(1);
        guard->processes["p2"] = process_token(2);
        guard->workspaces.push_back({"workspace-1", "/w"});
    }
    int stopped = 0;
    production_state_release(state, [&](std::shared_ptr<ManagedProcess> p) {
        EXPECT_TRUE(lock_production_state(state).ok());  // not held while stopping
        stopped += token_number(p);
    });
    // 1 + 2: a process left out would give 1 or 2, and one stopped twice 4 or 5.
    EXPECT_EQ(stopped, 3);
    for (const auto& signal : signals) EXPECT_TRUE(signal->cancelled());
    auto guard = lock_production_state(state).value();
    EXPECT_TRUE(guard->http_streams.empty());
    EXPECT_TRUE(guard->processes.empty());
    // Release clears streams and processes but leaves open workspaces registered.
    EXPECT_EQ(guard->workspaces.size(), 1u);
}

TEST(ProductionState, ReleaseOfAPoisonedStateDoesNothing) {
    ProductionState state;
    // The process is stored before poisoning, as the lock cannot be taken afterwards.
    lock_production_state(state).value()->processes["p"] = process_token(0);
    state.poison_for_test();
    bool called = false;
    production_state_release(state, [&](std::shared_ptr<ManagedProcess>) { called = true; });
    EXPECT_FALSE(called);
}

TEST(ProductionState, TailBufferKeepsTheLastBytes) {
    std::string buffer;
    std::atomic<std::uint64_t> dropped{0};
    const struct {
        std::string data;
        std::string held;
        std::uint64_t dropped;
    } steps[] = {{"abcdef", "cdef", 2}, {"gh", "efgh", 4}, {"", "efgh", 4}, {"wxyz", "wxyz", 8}, {"1", "xyz1", 9}};
    // The dropped count adds up over the steps: "cdef" plus "gh" is 6 bytes against a limit of 4,
    // so "cd" goes and 2 becomes 4. An empty append changes nothing.
    for (const auto& s : steps) {
        append_bounded_output(buffer, s.data, 4, dropped);
        EXPECT_EQ(buffer, s.held) << s.data;
        EXPECT_EQ(dropped.load(), s.dropped) << s.data;
    }
}

}  // namespace
}  // namespace qv
