// The permission lists of QV_PERMISSION_ALLOW and QV_PERMISSION_DENY.
#include <gtest/gtest.h>

#include "vm/capabilities.h"

namespace qv {
namespace {

// Checks how permission lists turn into capability masks and how masks turn back into names.
// parse_permission_list yields an optional mask, and bits builds the expected one, with a bit for
// each Capability at the position of its enum value. The last test reads the process settings, so
// it depends on the environment the tests are started in.
struct ListCase {
    std::optional<std::string_view> value;
    std::optional<std::uint32_t> mask;  // none: names nothing
};

std::uint32_t bits(std::initializer_list<Capability> cs) {
    std::uint32_t m = 0;
    for (Capability c : cs) m |= 1u << static_cast<std::uint32_t>(c);
    return m;
}

TEST(Permissions, ListsNameCapabilitiesByTheirWords) {
    // A list that names nothing gives no mask, while the word none gives a mask of 0, so the two
    // must stay distinct. Words add up: "none fs" leaves just the fs bit, and "fs all" sets every
    // capability.
    const ListCase cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {",;", std::nullopt},
        {"none", 0},
        {"ALL", kAllCapabilities},
        {"none fs", bits({Capability::Fs})},
        {"FS; Net", bits({Capability::Fs, Capability::Net})},
        {"proc", bits({Capability::Process})},
        {"files,reqwest\tdb serial", bits({Capability::Fs, Capability::Http, Capability::Mysql, Capability::Device})},
        {"path environment app qv_app capture native",
         bits({Capability::Env, Capability::Desktop, Capability::Screen, Capability::Ffi})},
        {"fs all", kAllCapabilities},
    };
    for (const ListCase& c : cases) {
        auto parsed = parse_permission_list("QV_PERMISSION_ALLOW", c.value);
        ASSERT_TRUE(parsed) << (c.value ? *c.value : "(unset)");
        EXPECT_EQ(parsed.value(), c.mask) << (c.value ? *c.value : "(unset)");
    }
}

TEST(Permissions, AnUnknownWordIsQuotedAsWritten) {
    auto parsed = parse_permission_list("QV_PERMISSION_ALLOW", std::string_view("fs, Bogus"));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "QV_PERMISSION_ALLOW contains unknown permission capability `Bogus`");
}

TEST(Permissions, NamesFollowCapabilityOrder) {
    // The mask keeps no argument order, so ffi, given first here, comes last.
    auto names = capability_names(bits({Capability::Ffi, Capability::Fs, Capability::Http}));
    EXPECT_EQ(names, (std::vector<std::string_view>{"fs", "http", "ffi"}));
    EXPECT_EQ(capability_names(kAllCapabilities).size(), 10u);
}

TEST(Permissions, NothingSetAllowsEverything) {
    // The test environment sets neither variable.
    EXPECT_TRUE(permission_check(Capability::Process));
    EXPECT_FALSE(permission_settings().value().allow_configured);
}

}  // namespace
}  // namespace qv
