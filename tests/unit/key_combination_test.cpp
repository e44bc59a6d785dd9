// Key combinations of global shortcuts: equal identities for texts that
// name the same modifiers and key, the keysym of each key, and refusals.
#include <gtest/gtest.h>

#include <set>

#include "platform/key_combination.h"

namespace qv {
namespace {

// A text that does not parse is reported with the parser's message and counted as 0, so the
// caller's comparison goes on instead of reading an empty optional.
std::uint32_t identity(std::string_view text) {
    const KeyCombinationParse parsed = parse_key_combination(text);
    EXPECT_TRUE(parsed.combination) << text << ": " << parsed.error;
    return parsed.combination ? parsed.combination->identity() : 0;
}

TEST(KeyCombination, SpellingsOfOneCombinationShareTheIdentity) {
    // Each inner list is one combination. Its first text is the reference the others are compared
    // with, so the order inside a list matters only for which text that is.
    const std::vector<std::vector<std::string_view>> same = {
        {"Ctrl+S", "control+s", "CONTROL + s", "CmdOrCtrl+KeyS", "commandorcontrol+S"},
        {"Alt+Shift+1", "shift+option+Digit1", "SHIFT+ALT+1"},
        {"Super+Space", "cmd+space", "Command+SPACE"},
        {"Escape", "esc"},
        {"Ctrl+PageUp", "ctrl+pageup"},
        {"Up", "ArrowUp"},
    };
    std::set<std::uint32_t> distinct;
    for (const auto& group : same) {
        for (std::string_view text : group) EXPECT_EQ(identity(text), identity(group[0])) << text;
        distinct.insert(identity(group[0]));
    }
    // Equality inside the groups would also hold if every text gave the same number. The set has
    // one entry per group only when no two groups share an identity.
    EXPECT_EQ(distinct.size(), same.size());
    EXPECT_NE(identity("Ctrl+S"), identity("Ctrl+Shift+S"));
    EXPECT_NE(identity("F1"), identity("F12"));
}

TEST(KeyCombination, KeysNameTheirKeysyms) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"Ctrl+S", "s"},     {"7", "7"},        {"F24", "F24"},     {"Enter", "Return"}, {"PageDown", "Next"},
        {"Ctrl+-", "minus"}, {"Backquote", "grave"}, {"MediaPlayPause", "XF86AudioPlay"},
    };
    for (const auto& [text, keysym] : cases)
        EXPECT_EQ(parse_key_combination(text).combination->keysym_name(), keysym) << text;
}

TEST(KeyCombination, Refusals) {
    // An unknown key is quoted alone, while the other refusals quote the whole text. `KeyAB` and
    // `Digit` start like the accepted `KeyS` and `Digit1`, but do not have exactly one character
    // after the prefix.
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"Ctrl+Hyper+S", "unknown key `Hyper`"},
        {"Ctrl+", "empty part in `Ctrl+`"},
        {"Ctrl+Shift", "no key after the modifiers in `Ctrl+Shift`"},
        {"A+B", "more than one key in `A+B`"},
        {"KeyAB", "unknown key `KeyAB`"},
        {"Digit", "unknown key `Digit`"},
    };
    for (const auto& [text, error] : cases) {
        const KeyCombinationParse parsed = parse_key_combination(text);
        EXPECT_FALSE(parsed.combination) << text;
        EXPECT_EQ(parsed.error, error);
    }
}

}  // namespace
}  // namespace qv
