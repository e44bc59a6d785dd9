// Key combinations of global shortcuts, parsed from texts such as
// "Ctrl+Shift+S": modifier words and one key name joined by "+", matched
// without regard to case, so "Ctrl+S" and "control+s" are one combination
// with one identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

enum KeyModifier : std::uint8_t {
    kModifierControl = 1,
    kModifierShift = 2,
    kModifierAlt = 4,
    kModifierSuper = 8,
};

struct KeyCombination {
    std::uint8_t modifiers = 0;  // KeyModifier bits
    std::uint16_t key = 0;       // position in the key table, from 1

    // Equal for texts that name the same modifiers and key.
    std::uint32_t identity() const { return std::uint32_t{modifiers} << 16 | key; }
    // The X keysym name of the key ("s", "F5", "Page_Up").
    std::string_view keysym_name() const;
};

struct KeyCombinationParse {
    std::optional<KeyCombination> combination;
    std::string error;  // when there is none
};

// Modifier words: Alt (Option), Control (Ctrl), Shift, Super (Command, Cmd),
// and CommandOrControl (CommandOrCtrl, CmdOrCtrl, CmdOrControl), which is
// Control here. Blanks around each part are ignored.
KeyCombinationParse parse_key_combination(std::string_view text);

}  // namespace qv
