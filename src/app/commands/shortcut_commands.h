// Global shortcuts of the main window's page: up to 16 registrations, each
// an id of the page's and a key combination; a press anywhere in the system
// sends "qv://shortcut/triggered" to the main window.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lang/result.h"
#include "net/runtime/guarded_state.h"
#include "platform/key_combination.h"

namespace qv {

class CommandDispatcher;
class PageEventSink;

struct RegisteredShortcut {
    std::string accelerator;  // as given, trimmed
    std::uint32_t identity = 0;
};

struct ShortcutFields {
    std::map<std::string, RegisteredShortcut> by_id;
    std::map<std::uint32_t, std::string> by_identity;  // maps each registration's identity back to its id
};
using ShortcutState = GuardedState<ShortcutFields>;

inline constexpr std::size_t kMaxShortcuts = 16;
inline constexpr std::size_t kMaxAcceleratorBytes = 128;
inline constexpr std::string_view kShortcutTriggeredEvent = "qv://shortcut/triggered";

// The system's key grabs; failures are its texts.
class ShortcutFacility {
public:
    virtual ~ShortcutFacility() = default;
    virtual Result<void> register_shortcut(const KeyCombination& combination) = 0;
    virtual Result<void> unregister_shortcut(const KeyCombination& combination) = 0;
    virtual Result<void> unregister_shortcuts(const std::vector<KeyCombination>& combinations) = 0;
};

Result<ShortcutState::Guard> lock_shortcut_state(ShortcutState& state);
Result<std::string> validate_shortcut_id(std::string_view text);
Result<std::vector<KeyCombination>> parse_registered_shortcuts(const std::map<std::string, RegisteredShortcut>& by_id);

Result<void> shortcut_register(ShortcutState& state, ShortcutFacility& facility, std::string_view id,
                               std::string_view accelerator);
Result<bool> shortcut_unregister(ShortcutState& state, ShortcutFacility& facility, std::string_view id);
Result<void> shortcut_unregister_all(ShortcutState& state, ShortcutFacility& facility);

// The facility's report of a use of a registered combination: a press
// sends the event to the main window; a release does nothing.
void on_shortcut_event(ShortcutState& state, PageEventSink& sink, std::uint32_t identity, bool pressed);

// `state` and `facility` outlive the dispatcher's calls.
void register_shortcut_commands(CommandDispatcher& dispatcher, ShortcutState& state, ShortcutFacility& facility);

}  // namespace qv
