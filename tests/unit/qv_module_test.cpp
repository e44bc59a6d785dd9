// The QV module's process-wide parts: the environment override table and
// the settings readers that go through it, the PATH list, the runtime
// identifier's hash, and the statistics' permission figures in a process
// started with its own permission variables.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <regex>

#include "vm/capabilities.h"
#include "vm/env_overrides.h"
#include "vm/environment_read.h"
#include "vm/path_list.h"
#include "vm/qv_module.h"
#include "vm/runtime_stats.h"
#include "vm/siphash.h"
#include "vm/system_info.h"

#include "compile_support.h"

namespace qv {
namespace {

// Names no other test, and no real environment, uses.
TEST(EnvOverrides, TheTableIsReadBeforeTheProcessEnvironment) {
    ::setenv("QV_UNIT_OVERRIDE_A", "outer", 1);
    // No override exists yet, so the lookup falls through to the process environment.
    EXPECT_EQ(env_value("QV_UNIT_OVERRIDE_A"), "outer");
    ASSERT_TRUE(env_override_set("QV_UNIT_OVERRIDE_A", "inner"));
    EXPECT_EQ(env_value("QV_UNIT_OVERRIDE_A"), "inner");
    EXPECT_EQ(environment_setting("QV_UNIT_OVERRIDE_A"), "inner");
    EXPECT_STREQ(std::getenv("QV_UNIT_OVERRIDE_A"), "outer");  // never changed

    // A removal is itself an entry in the table, one without a value. It hides the outer variable
    // and does not uncover it: env_value gives nothing while process_env_value still gives
    // `outer`.
    ASSERT_TRUE(env_override_remove("QV_UNIT_OVERRIDE_A"));
    EXPECT_EQ(env_value("QV_UNIT_OVERRIDE_A"), std::nullopt);
    EXPECT_EQ(environment_setting("QV_UNIT_OVERRIDE_A"), std::nullopt);
    EXPECT_EQ(process_env_value("QV_UNIT_OVERRIDE_A"), "outer");

    EXPECT_EQ(env_value("qv_unit_override_a"), std::nullopt);  // names are matched exactly
}

TEST(EnvOverrides, ChangesAreListedInTheOrderNamesWereFirstChanged) {
    // The name ending in 2 is changed first, so the order of first change differs from the
    // alphabetical one. Setting it again to `y` replaces the value but keeps its place.
    ASSERT_TRUE(env_override_set("QV_UNIT_ORDER_2", "x"));
    // The name was never set, yet its removal still has to be listed.
    ASSERT_TRUE(env_override_remove("QV_UNIT_ORDER_1"));
    ASSERT_TRUE(env_override_set("QV_UNIT_ORDER_2", "y"));
    auto changes = env_override_changes();
    ASSERT_TRUE(changes);
    std::vector<std::pair<std::string, std::optional<std::string>>> ours;
    // The table belongs to the whole process, so entries made by other tests are passed over.
    for (const EnvOverride& c : *changes)
        if (c.name.starts_with("QV_UNIT_ORDER_")) ours.emplace_back(c.name, c.value);
    EXPECT_EQ(ours, (decltype(ours){{"QV_UNIT_ORDER_2", "y"}, {"QV_UNIT_ORDER_1", std::nullopt}}));
}

TEST(EnvOverrides, NamesNoVariableCanHaveReadAsUnset) {
    ::setenv("QV_UNIT_GUARD", "v", 1);
    // The length 15 is 13 characters of name, the NUL and the X. Cut at the NUL, the name would
    // match the variable set above and give `v`.
    EXPECT_EQ(process_env_value(std::string_view("QV_UNIT_GUARD\0X", 15)), std::nullopt);
    // In an environment entry the first `=` ends the name, so no name can contain one.
    EXPECT_EQ(process_env_value("QV_UNIT_GUARD=v"), std::nullopt);
    EXPECT_EQ(process_env_value(""), std::nullopt);
    ::setenv("QV_UNIT_NOT_UTF8", "\xff", 1);
    // A value that is not UTF-8 reads as unset, not as an error.
    EXPECT_EQ(process_env_value("QV_UNIT_NOT_UTF8"), std::nullopt);
}

TEST(PathList, SplitsAndJoinsOnColons) {
    using List = std::vector<std::string>;
    // Text with n colons gives n + 1 entries, empty ones included: `:/a:` has two colons and gives
    // three. Empty text is the exception and gives none. Quotes, semicolons and backslashes have
    // no special meaning, so `C:\tools` is split in two.
    const std::pair<std::string_view, List> cases[] = {
        {"", {}},
        {"/usr/bin", {"/usr/bin"}},
        {"/usr/bin:/bin", {"/usr/bin", "/bin"}},
        {"/a::/b", {"/a", "", "/b"}},
        {":/a:", {"", "/a", ""}},
        {R"(/odd "dir";x:C:\tools)", {R"(/odd "dir";x)", "C", R"(\tools)"}},
    };
    for (const auto& [text, entries] : cases) {
        EXPECT_EQ(split_path_list(text), entries) << text;
        if (!text.empty()) {
            // Joining must give back the same text, which holds only if the empty entries were
            // kept.
            EXPECT_EQ(join_path_list(entries).value(), text) << text;
        }
    }
    // Joined as it stands, `/not:ok` would be read back as the two entries `/not` and `ok`, so the
    // join is refused.
    auto joined = join_path_list({"/ok", "/not:ok"});
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), "path segment contains separator `:`");
}

// Reference: OpenSSL's SipHash with one compression and three finalisation rounds.
std::uint64_t openssl_siphash13(std::span<const std::uint8_t> data) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    unsigned char key[16] = {};
    unsigned int c_rounds = 1, d_rounds = 3;
    // Asks for a tag of 8 bytes, as OpenSSL's SipHash gives 16 by default. The parameters below
    // hold pointers to this variable and to the round counts, so these must live until
    // EVP_MAC_init has run.
    size_t size = 8;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    EXPECT_EQ(EVP_MAC_init(ctx, key, sizeof key, params), 1);
    EXPECT_EQ(EVP_MAC_update(ctx, data.data(), data.size()), 1);
    unsigned char out[8] = {};
    size_t written = 0;
    EXPECT_EQ(EVP_MAC_final(ctx, out, &written, sizeof out), 1);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    std::uint64_t v = 0;
    // Reads the tag as a little-endian number: out[7] goes in first and ends up as the highest
    // byte.
    for (int i = 7; i >= 0; --i) v = v << 8 | out[i];
    return v;
}

TEST(SipHash13, MatchesTheReferenceForEveryTailLengthAndSplit) {
    std::vector<std::uint8_t> data;
    // SipHash works on words of 8 bytes, and lengths from 0 to 40 meet each possible tail of 0 to
    // 7 bytes at least five times. One byte is added at the end of each round, so data holds n
    // bytes here.
    for (std::size_t n = 0; n <= 40; ++n) {
        const std::uint64_t expected = openssl_siphash13(data);
        SipHasher13 whole(0, 0);
        whole.write(data);
        EXPECT_EQ(whole.finish(), expected) << n << " bytes";
        SipHasher13 split(0, 0);  // written in two pieces
        // For n = 20 the pieces are 6 and 14 bytes, so the second write must complete a word the
        // first left unfinished. Below n = 3 the first piece is empty.
        split.write(std::span(data).first(n / 3));
        split.write(std::span(data).subspan(n / 3));
        EXPECT_EQ(split.finish(), expected) << n << " bytes in two writes";
        // Gives 1, 8, 15 and so on, so neighbouring bytes differ and a wrong order would show.
        // From n = 37 the cast wraps: 260 becomes 4.
        data.push_back(static_cast<std::uint8_t>(n * 7 + 1));
    }
}

TEST(SystemInfo, RuntimeIdNamesTheProgramAndStaysTheSame) {
    const std::string& id = runtime_id();
    // Sixteen hex digits are a 64-bit value with its leading zeros kept.
    EXPECT_TRUE(std::regex_match(id, std::regex("qv-(qv|qv_app)-[0-9a-f]{16}"))) << id;
    EXPECT_EQ(runtime_id(), id);
    // A start time left at zero, or counted in seconds from boot, would stay below this floor.
    EXPECT_GT(process_start_time(), 1'600'000'000u);
}

TEST(QvModule, AnUnknownMethodNameIsAnError) {
    Vm vm;
    Ref<Chunk> chunk = chunk_new();
    std::vector<Value> args;
    // The 4 is the caller's instruction index, which the error has to carry back.
    auto r = qv_module_call(vm, *chunk, Value::module(ValueKind::QV), "frobnicate", args, 4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "QV has no method `frobnicate`");
    EXPECT_EQ(r.error().instruction_index, 4u);
}

// The object's member `key`, Empty when missing.
Value field(const Value& object, std::string_view key) {
    const Value* v = object.as_object().map.find(key);
    // Returned by value, because callers pass temporaries such as the result of runtime_stats(vm).
    return v ? *v : Value::empty();
}

std::string names(const Value& array) {
    std::string out;
    // Keeps the array's order, so the comparisons below check the order as well as the members.
    for (const Value& v : array.as_array().items) out += (out.empty() ? "" : ",") + value_to_string(v);
    return out;
}

// Permission settings are read once per process, so each case runs in a
// child started afresh with its variable set; its checks run before the
// child exits.
class PermissionStats : public ::testing::Test {
protected:
    // In this style the child runs the test program anew. A plain fork would inherit permission
    // settings that an earlier test had already caused to be read.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

bool net_denials_are_counted() {
    Vm vm;
    const Value before = field(runtime_stats(vm), "permission");
    // Two refusals, so that a counter is told from a mere flag. Were the first check allowed, the
    // second would not run and the result would be false.
    const bool refused = !permission_check(Capability::Net) && !permission_check(Capability::Net);
    const Value after = field(runtime_stats(vm), "permission");
    const Value config = field(after, "config");
    // Reading the figures must not count as a check, hence 0 before. Denying net leaves the other
    // nine capabilities allowed, http among them.
    return refused && value_to_string(field(before, "denied")) == "0" &&
           value_to_string(field(after, "denied")) == "2" && names(field(config, "deny")) == "net" &&
           names(field(config, "allowed")) == "fs,process,http,mysql,device,env,desktop,screen,ffi" &&
           field(config, "config_error").is_empty();
}

TEST_F(PermissionStats, DenyingNetCountsEachRefusal) {
    // The variable is set before the child's first permission call. The verdict travels in the
    // exit code, since a failed EXPECT inside the child would not reach the parent.
    EXPECT_EXIT(
        {
            ::setenv("QV_PERMISSION_DENY", "net", 1);
            std::exit(net_denials_are_counted() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

bool unknown_word_is_reported_uncounted() {
    Vm vm;
    // Fs is named in the list, yet it is refused too: one unknown word makes the whole setting
    // invalid.
    auto checked = permission_check(Capability::Fs);
    const Value permission = field(runtime_stats(vm), "permission");
    const Value config = field(permission, "config");
    const std::string expected = "QV_PERMISSION_ALLOW contains unknown permission capability `Bogus`";
    // The figures fall back to an unconfigured state, with all ten capabilities listed as allowed
    // and none denied, though the check itself failed. Only config_error tells the reason.
    return !checked && checked.error() == expected && value_to_string(field(permission, "denied")) == "0" &&
           value_to_string(field(config, "allow_configured")) == "false" &&
           names(field(config, "allow")) == names(field(config, "allowed")) &&
           field(config, "allow").as_array().items.size() == 10 && names(field(config, "deny")).empty() &&
           value_to_string(field(config, "config_error")) == expected;
}

TEST_F(PermissionStats, AnUnknownWordIsAConfigurationErrorThatIsNotCounted) {
    EXPECT_EXIT(
        {
            ::setenv("QV_PERMISSION_ALLOW", "fs,Bogus", 1);
            std::exit(unknown_word_is_reported_uncounted() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv
