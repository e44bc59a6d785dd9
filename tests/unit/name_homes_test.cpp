// Where a function's names live: own variables a nested function names are
// captured (in cells), other own variables local (in registers), the rest free.
#include "lang/name_homes.h"

#include <gtest/gtest.h>

#include <string>

#include "compile_support.h"

namespace qv {
namespace {

NameHome home_of(const Chunk& chunk, const std::vector<NameHome>& homes, std::string_view name) {
    const std::optional<std::uint32_t> slot = name_table_lookup(chunk.names, name);
    EXPECT_TRUE(slot) << name;
    return slot ? homes[*slot] : NameHome::Free;
}

TEST(NameHomes, OnlyWhatANestedFunctionNamesIsCaptured) {
    const Ref<Chunk> program = compile_test_source(R"(
fn outer(a, b) {
  let plain = a
  let shared = b
  let g = fn(x) { let own = x; return shared + own + global_name }
  let h = fn() { plain_name_of_h = 1 }
  return [plain, g]
}
)");
    ASSERT_TRUE(program);
    ASSERT_EQ(program->functions.size(), 1u);
    const Chunk& outer = *program->functions[0].chunk;
    const std::vector<NameHome> homes = resolve_name_homes(outer);
    ASSERT_EQ(homes.size(), outer.names.list.size());
    const struct {
        const char* name;
        NameHome home;
    } cases[] = {
        {"a", NameHome::Local},      {"b", NameHome::Local},      {"plain", NameHome::Local},
        {"shared", NameHome::Captured}, {"g", NameHome::Local},   {"h", NameHome::Local},
    };
    for (const auto& c : cases) EXPECT_EQ(home_of(outer, homes, c.name), c.home) << c.name;
    // The nested function's own parameter and variable are its own, not the
    // enclosing function's; a name it only reads is free there too.
    const Chunk& g = *outer.functions[0].chunk;
    const std::vector<NameHome> inner = resolve_name_homes(g);
    EXPECT_EQ(home_of(g, inner, "x"), NameHome::Local);
    EXPECT_EQ(home_of(g, inner, "own"), NameHome::Local);
    EXPECT_EQ(home_of(g, inner, "shared"), NameHome::Free);
    EXPECT_EQ(home_of(g, inner, "global_name"), NameHome::Free);
}

}  // namespace
}  // namespace qv
