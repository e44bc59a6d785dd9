// The current user's registry values in our own store under the XDG config
// folder: what is written, how it reads back, and the failure texts.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>
#include <vector>

#include "bundle/registry_store.h"
#include "production_test_support.h"
#include "temp_project.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class RegistryStore : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("XDG_CONFIG_HOME", (home.root() / "config").string());
        env.set("HOME", home.root().string());
    }
    fs::path folder() const { return home.root() / "config" / "qv_app"; }

    test::TempProject home;
    testing::ScopedEnv env;
};

TEST_F(RegistryStore, ValuesReadBackByKeyAndName) {
    ASSERT_TRUE(registry_set_default_value("Software\\Classes\\.qvr", "QVLang.QVR").ok());
    ASSERT_TRUE(registry_set_string_value("Software\\Classes\\.qvr\\OpenWithProgids", "QVLang.QVR", "").ok());
    ASSERT_TRUE(registry_set_default_value("Software\\Classes\\.qvr", "QVLang.QVR2").ok());

    EXPECT_EQ(registry_get_value("Software\\Classes\\.qvr", std::nullopt), "QVLang.QVR2");
    EXPECT_EQ(registry_get_value("software\\classes\\.QVR", ""), "QVLang.QVR2");  // the default value's name is ""
    EXPECT_EQ(registry_get_value("Software\\Classes\\.qvr\\OpenWithProgids", "qvlang.qvr"), "");
    EXPECT_EQ(registry_get_value("Software\\Classes\\.qvr\\OpenWithProgids", std::nullopt), std::nullopt);
    EXPECT_EQ(registry_get_value("Software\\Classes\\.txt", std::nullopt), std::nullopt);

    EXPECT_EQ(testing::read_text((folder() / kRegistryStoreFile).string()),
              "{\n"
              "  \"Software\\\\Classes\\\\.qvr\": {\n"
              "    \"\": \"QVLang.QVR2\"\n"
              "  },\n"
              "  \"Software\\\\Classes\\\\.qvr\\\\OpenWithProgids\": {\n"
              "    \"QVLang.QVR\": \"\"\n"
              "  }\n"
              "}\n");
    EXPECT_EQ(testing::mode_of(folder().string()), 0700u);
    EXPECT_EQ(testing::mode_of((folder() / kRegistryStoreFile).string()), 0600u);
}

TEST_F(RegistryStore, WithoutAnAbsoluteConfigHomeTheStoreIsUnderHome) {
    env.set("XDG_CONFIG_HOME", "relative/config");
    ASSERT_TRUE(registry_set_default_value("Software\\Classes\\.a", "x").ok());
    EXPECT_TRUE(fs::is_regular_file(home.root() / ".config" / "qv_app" / kRegistryStoreFile));
    EXPECT_EQ(registry_get_value("Software\\Classes\\.a", std::nullopt), "x");
}

TEST_F(RegistryStore, ConcurrentWritersLoseNothing) {
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([i] {
            for (int j = 0; j < 5; ++j)
                EXPECT_TRUE(registry_set_string_value("Software\\Classes\\k" + std::to_string(i),
                                                      "v" + std::to_string(j), std::to_string(i * 10 + j))
                                .ok());
        });
    for (auto& writer : writers) writer.join();
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 5; ++j)
            EXPECT_EQ(registry_get_value("Software\\Classes\\k" + std::to_string(i), "v" + std::to_string(j)),
                      std::to_string(i * 10 + j));
}

TEST_F(RegistryStore, FailuresNameTheStepAndTheKey) {
    fs::create_directories(folder());
    testing::write_text((folder() / kRegistryStoreFile).string(), "[1]");
    auto foreign = registry_set_default_value("Software\\Classes\\.a", "x");
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error().display_text(),
              "Configuration error: create file-association registry key failed: HKCU\\Software\\Classes\\.a: " +
                  (folder() / kRegistryStoreFile).string() + " is not a registry store of this program");
    EXPECT_EQ(testing::read_text((folder() / kRegistryStoreFile).string()), "[1]");  // left as it was

    fs::remove(folder() / kRegistryStoreFile);
    // Files may not grow past a few bytes: the new store cannot be written.
    struct rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = saved;
    tiny.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    auto blocked = registry_set_default_value("Software\\Classes\\.a", "x");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().display_text(),
              "Configuration error: write file-association registry value failed: HKCU\\Software\\Classes\\.a: "
              "File too large (os error 27)");
    EXPECT_FALSE(fs::exists(folder() / kRegistryStoreFile));
    EXPECT_EQ(testing::names_in(folder().string()), std::vector<std::string>{"registry.lock"});

    env.set("XDG_CONFIG_HOME", std::nullopt);
    env.set("HOME", std::nullopt);
    auto homeless = registry_set_default_value("Software\\Classes\\.a", "x");
    ASSERT_FALSE(homeless.ok());
    EXPECT_EQ(homeless.error().display_text(),
              "Configuration error: create file-association registry key failed: HKCU\\Software\\Classes\\.a: "
              "neither XDG_CONFIG_HOME nor HOME is set");
}

}  // namespace
}  // namespace qv
