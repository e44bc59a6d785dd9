/*
 * Turns a text such as "Ctrl+Shift+S" into modifier bits and a key number, and a key number back
 * into an X keysym name. The parser cuts the text at each "+" and asks `modifier_bit` and
 * `key_number` what each part means; both answer 0 for a word they do not know, which is why key
 * numbers start at 1. Parsing and `keysym_name` rely on the same tables and the same number
 * ranges, so a change to a table or to a range's start must suit both directions.
 */
#include "platform/key_combination.h"

#include <array>
#include <cctype>
#include <string>

namespace qv {

namespace {

// One spelling of a key. Several rows may share a keysym, and it is the keysym, not the row, that
// decides the key's number.
struct KeyName {
    std::string_view name;    // as written in a combination, compared without case
    std::string_view keysym;  // the X keysym name
};

// Letters and digits come first (built below); then the named keys, with
// their other spellings pointing at the same keysym.
constexpr std::array<KeyName, 52> kNamedKeys = {{
    {"Space", "space"},         {"Enter", "Return"},        {"Return", "Return"},
    {"Tab", "Tab"},             {"Escape", "Escape"},       {"Esc", "Escape"},
    {"Backspace", "BackSpace"}, {"Delete", "Delete"},       {"Del", "Delete"},
    {"Insert", "Insert"},       {"Ins", "Insert"},          {"Home", "Home"},
    {"End", "End"},             {"PageUp", "Prior"},        {"PageDown", "Next"},
    {"Up", "Up"},               {"ArrowUp", "Up"},          {"Down", "Down"},
    {"ArrowDown", "Down"},      {"Left", "Left"},           {"ArrowLeft", "Left"},
    {"Right", "Right"},         {"ArrowRight", "Right"},    {"Minus", "minus"},
    {"-", "minus"},             {"Equal", "equal"},         {"=", "equal"},
    {"Comma", "comma"},         {",", "comma"},             {"Period", "period"},
    {".", "period"},            {"Slash", "slash"},         {"/", "slash"},
    {"Backslash", "backslash"}, {"\\", "backslash"},        {"Semicolon", "semicolon"},
    {";", "semicolon"},         {"Quote", "apostrophe"},    {"'", "apostrophe"},
    {"Backquote", "grave"},     {"`", "grave"},             {"BracketLeft", "bracketleft"},
    {"[", "bracketleft"},       {"BracketRight", "bracketright"}, {"]", "bracketright"},
    {"PrintScreen", "Print"},   {"Pause", "Pause"},         {"AudioVolumeUp", "XF86AudioRaiseVolume"},
    {"AudioVolumeDown", "XF86AudioLowerVolume"},            {"AudioVolumeMute", "XF86AudioMute"},
    {"MediaPlayPause", "XF86AudioPlay"},                    {"MediaStop", "XF86AudioStop"},
}};

// Keys are numbered: 1-26 letters, 27-36 digits, 37-60 F1-F24, then the
// distinct keysyms of the named keys in table order.
constexpr std::uint16_t kFirstDigit = 27, kFirstFunction = 37, kFirstNamed = 61;

// The position gives the number: "F5" is at index 4, so it is key 37 + 4 = 41. The 24 entries fill
// the range up to `kFirstNamed` exactly.
constexpr std::array<std::string_view, 24> kFunctionKeys = {"F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",
                                                            "F9",  "F10", "F11", "F12", "F13", "F14", "F15", "F16",
                                                            "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"};
constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kDigits = "0123456789";

// The cast to unsigned char matters, because std::tolower is undefined for negative values, which
// bytes above 127 have where char is signed.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The result is a view into the caller's text, not a copy; a text of blanks alone gives an empty
// view.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// The key number of a named key's keysym: one number per distinct keysym.
std::uint16_t named_key_number(std::string_view keysym) {
    // Counts distinct keysyms in table order, skipping a row whose keysym appeared earlier.
    // "Space" is 61, "Enter" is 62, the "Return" row repeats that keysym and takes no number,
    // "Tab" is 63 and "Escape" is 64, which "Esc" shares. Inserting a new keysym in the middle
    // therefore shifts the numbers, and so the identities, of the keys after it.
    std::uint16_t number = kFirstNamed;
    for (std::size_t i = 0; i < kNamedKeys.size(); ++i) {
        bool seen = false;
        for (std::size_t j = 0; j < i; ++j) seen = seen || kNamedKeys[j].keysym == kNamedKeys[i].keysym;
        if (seen) continue;
        if (kNamedKeys[i].keysym == keysym) return number;
        ++number;
    }
    return 0;
}

// Tries single letters and digits first, then the "Key" and "Digit" forms, function keys and named
// keys. Gives 0 when nothing matches.
std::uint16_t key_number(std::string_view word) {
    const std::string name = lower(word);
    if (name.size() == 1 && kLetters.find(name[0]) != std::string_view::npos)
        return static_cast<std::uint16_t>(1 + kLetters.find(name[0]));
    if (name.size() == 1 && kDigits.find(name[0]) != std::string_view::npos)
        return static_cast<std::uint16_t>(kFirstDigit + kDigits.find(name[0]));
    // "KeyA" and "Digit1" name the same keys as "A" and "1".
    if (name.size() == 4 && name.rfind("key", 0) == 0) {
        // The recursive call sees a single character, so it goes no deeper. The range check keeps
        // the prefix honest: "KeyS" gives 19, while "Key1" would give 28 and is refused.
        const std::uint16_t n = key_number(name.substr(3));
        return n < kFirstDigit ? n : 0;
    }
    if (name.size() == 6 && name.rfind("digit", 0) == 0) {
        const std::uint16_t n = key_number(name.substr(5));
        // Only digits may follow this prefix: "Digit1" gives 28, but "DigitA" would give 1 and
        // becomes 0.
        return n >= kFirstDigit && n < kFirstFunction ? n : 0;
    }
    for (std::size_t i = 0; i < kFunctionKeys.size(); ++i)
        if (name == lower(kFunctionKeys[i])) return static_cast<std::uint16_t>(kFirstFunction + i);
    for (const KeyName& key : kNamedKeys)
        if (name == lower(key.name)) return named_key_number(key.keysym);
    return 0;
}

// Gives the single bit for a modifier word, or 0 for any other word. Different spellings yield the
// same bit, so they lead to equal identities.
std::uint8_t modifier_bit(std::string_view word) {
    const std::string name = lower(word);
    if (name == "alt" || name == "option") return kModifierAlt;
    if (name == "control" || name == "ctrl" || name == "commandorcontrol" || name == "commandorctrl" ||
        name == "cmdorctrl" || name == "cmdorcontrol")
        return kModifierControl;
    if (name == "shift") return kModifierShift;
    if (name == "super" || name == "command" || name == "cmd") return kModifierSuper;
    return 0;
}

}  // namespace

std::string_view KeyCombination::keysym_name() const {
    // The names are built once and kept for the life of the program, since the returned view
    // points into them. Index 0 is "a" and index 26 is "0", so key 19 gives "s" and key 28 gives
    // "1".
    static const std::array<std::string, 36> kSingle = [] {
        std::array<std::string, 36> names;
        for (std::size_t i = 0; i < 26; ++i) names[i] = std::string(1, kLetters[i]);
        for (std::size_t i = 0; i < 10; ++i) names[26 + i] = std::string(1, kDigits[i]);
        return names;
    }();
    if (key >= 1 && key < kFirstFunction) return kSingle[key - 1];
    if (key >= kFirstFunction && key < kFirstNamed) return kFunctionKeys[key - kFirstFunction];
    // Finds the first row whose keysym has this number. Key 0, the value of a combination without
    // a key, matches no row and gives an empty view.
    for (const KeyName& named : kNamedKeys)
        if (named_key_number(named.keysym) == key) return named.keysym;
    return {};
}

// For "Ctrl+Shift+S" the parts set bits 1 and 2, making modifiers 3, and then key 19, so the
// identity is 3 * 65536 + 19 = 196627. The first bad part ends the parse with its message and no
// combination.
KeyCombinationParse parse_key_combination(std::string_view text) {
    KeyCombination combination;
    std::string_view rest = text;
    bool have_key = false;
    while (true) {
        const std::size_t plus = rest.find('+');
        // When no "+" is left, `plus` is npos and substr takes the whole remainder.
        const std::string_view part = trimmed(rest.substr(0, plus));
        const bool last = plus == std::string_view::npos;
        // Catches an empty text, a trailing "+" as in "Ctrl+", and a doubled one. The "+"
        // character is always a separator, so it cannot name a key.
        if (part.empty()) return {std::nullopt, "empty part in `" + std::string(text) + "`"};
        // A key must come last: once one is found, any further part is refused, even a modifier as
        // in "S+Ctrl".
        if (have_key) return {std::nullopt, "more than one key in `" + std::string(text) + "`"};
        // A modifier word counts as one only when another part follows. In last place it is tried
        // as a key, and failing that gets the message about a missing key. Repeating a modifier
        // sets the same bit again and is harmless.
        if (const std::uint8_t bit = modifier_bit(part); bit && !last) {
            combination.modifiers |= bit;
        } else if (const std::uint16_t key = key_number(part)) {
            combination.key = key;
            have_key = true;
        } else if (bit) {
            return {std::nullopt, "no key after the modifiers in `" + std::string(text) + "`"};
        } else {
            return {std::nullopt, "unknown key `" + std::string(part) + "`"};
        }
        if (last) break;
        rest.remove_prefix(plus + 1);
    }
    return {combination, {}};
}

}  // namespace qv
