// The production commands' shared rules: identifiers, data names, the data
// folder and its categories, the state lock and the bounded tail buffer.
#include <gtest/gtest.h>

#include "app/commands/production_state.h"
#include "production_test_support.h"

namespace qv {
namespace {

using testing::ScopedEnv;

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
    EXPECT_EQ(validate_identifier(std::string("a\0b", 3), "workspace_id").error(), "Invalid workspace_id format");
}

TEST(ProductionState, DataNameRule) {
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
        ASSERT_EQ(r.ok(), c.result.has_value()) << c.name;
        if (r)
            EXPECT_EQ(r.value(), *c.result);
        else
            EXPECT_EQ(r.error(), "Application name is not valid for a secure data directory");
    }
}

TEST(ProductionState, DataRootFollowsTheVariablesInOrder) {
    ScopedEnv env;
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
    for (std::size_t i = 0; i < categories.size(); ++i) {
        EXPECT_EQ(categories[i].name, expected[i][0]);
        EXPECT_EQ(categories[i].path, expected[i][1]);
    }
    EXPECT_EQ(credential_file_path("n", "api").value(), "/d/.n/credentials/api.json");
    EXPECT_EQ(credential_file_path("n", "a/b").error(), "Invalid credential_id format");
}

TEST(ProductionState, PoisonedLockIsRefused) {
    ProductionState state;
    EXPECT_TRUE(lock_production_state(state).ok());
    state.poison_for_test();
    EXPECT_EQ(lock_production_state(state).error(), "Production desktop API state lock is poisoned");
}

TEST(ProductionState, TailBufferKeepsTheLastBytes) {
    std::string buffer;
    std::atomic<std::uint64_t> dropped{0};
    const struct {
        std::string data;
        std::string held;
        std::uint64_t dropped;
    } steps[] = {{"abcdef", "cdef", 2}, {"gh", "efgh", 4}, {"", "efgh", 4}, {"wxyz", "wxyz", 8}, {"1", "xyz1", 9}};
    for (const auto& s : steps) {
        append_bounded_output(buffer, s.data, 4, dropped);
        EXPECT_EQ(buffer, s.held) << s.data;
        EXPECT_EQ(dropped.load(), s.dropped) << s.data;
    }
}

}  // namespace
}  // namespace qv
