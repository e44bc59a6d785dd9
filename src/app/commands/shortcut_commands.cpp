/*
 * Registers, replaces and releases global shortcuts under ids chosen by the page, and tells the
 * main window when one is pressed. ShortcutState keeps two maps that mirror each other: by_id
 * leads from an id to its accelerator and identity, by_identity leads back from the identity to
 * the id. Commands change the facility first and the maps after it succeeds, all under one lock,
 * so the maps describe what the facility holds. Events arrive with an identity alone and are
 * traced through both maps to their id and text.
 */
#include "app/commands/shortcut_commands.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "app/commands/command_support.h"
#include "app/commands/dispatcher.h"
#include "app/commands/page_events.h"
#include "lang/white_space.h"

namespace qv {

namespace {

// Turns the parser's pair of optional and error text into a Result, so callers can pass the
// failure on with their own prefix.
Result<KeyCombination> parse_accelerator(std::string_view text) {
    KeyCombinationParse parsed = parse_key_combination(text);
    if (!parsed.combination) return fail(std::move(parsed.error));
    return *parsed.combination;
}

bool id_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

Result<ShortcutState::Guard> lock_shortcut_state(ShortcutState& state) {
    auto guard = state.lock();
    if (!guard) return fail("Global shortcut state is corrupted");
    return std::move(*guard);
}

// Trims first and returns the trimmed id, so " copy-1 " and "copy-1" name the same shortcut. The
// limit counts bytes after trimming: 64 pass, 65 fail. Bytes outside ASCII fail the character
// test.
Result<std::string> validate_shortcut_id(std::string_view text) {
    const std::string_view id = trim_white_space(text);
    bool valid = !id.empty() && id.size() <= 64;
    for (const char c : id) valid = valid && id_character(c);
    if (!valid)
        return fail("shortcut_id must be 1-64 characters and contain only letters, digits, hyphens, and underscores");
    return std::string(id);
}

// All or nothing: one stored text that no longer parses fails the whole list. The result follows
// the order of the ids in the map.
Result<std::vector<KeyCombination>> parse_registered_shortcuts(const std::map<std::string, RegisteredShortcut>& by_id) {
    std::vector<KeyCombination> parsed;
    for (const auto& [id, shortcut] : by_id) {
        auto combination = parse_accelerator(shortcut.accelerator);
        if (!combination) return fail("Registered shortcut state is invalid: " + combination.error());
        parsed.push_back(combination.value());
    }
    return parsed;
}

// Arguments are checked before the lock is taken. An id that already exists has its shortcut
// replaced, and if the new one cannot be registered the old one is put back where possible.
Result<void> shortcut_register(ShortcutState& state, ShortcutFacility& facility, std::string_view id_text,
                               std::string_view accelerator_text) {
    if (auto allowed = require_desktop_permission(); !allowed) return allowed;
    auto id = validate_shortcut_id(id_text);
    if (!id) return fail(std::move(id).error());
    const std::string accelerator(trim_white_space(accelerator_text));
    if (accelerator.empty() || accelerator.size() > kMaxAcceleratorBytes)
        return fail("Accelerator cannot be empty or exceed 128 characters");
    auto combination = parse_accelerator(accelerator);
    if (!combination) return fail("Invalid shortcut format: " + combination.error());
    const std::uint32_t identity = combination->identity();

    // Held to the end, including the calls to the facility, so that no other command sees the maps
    // between two steps of a replacement.
    auto guard = lock_shortcut_state(state);
    if (!guard) return fail(std::move(guard).error());
    ShortcutFields& fields = **guard;
    const auto previous = fields.by_id.find(id.value());
    const bool replacing = previous != fields.by_id.end();
    // Compares identities, not texts: another spelling with the same identity succeeds without a
    // call to the facility, and the accelerator stored earlier stays as it was.
    if (replacing && previous->second.identity == identity) return {};
    // The limit applies to new ids only, since a replacement leaves the count as it is.
    if (!replacing && fields.by_id.size() >= kMaxShortcuts)
        return fail("Global shortcut count cannot exceed " + std::to_string(kMaxShortcuts));
    // by_identity holds one id per identity, so a combination owned by another id is refused here,
    // before the old shortcut is released.
    if (const auto owner = fields.by_identity.find(identity); owner != fields.by_identity.end() && owner->second != id.value())
        return fail("Shortcut is already registered by `" + owner->second + "`");

    // Set only once the old shortcut has really been released; the failure path below uses it to
    // decide whether there is something to restore.
    std::optional<KeyCombination> unregistered;
    if (replacing) {
        auto old = parse_accelerator(previous->second.accelerator);
        if (!old) return fail("Failed to unregister previous shortcut: " + old.error());
        if (auto released = facility.unregister_shortcut(old.value()); !released)
            return fail("Failed to unregister previous shortcut: " + released.error());
        unregistered = old.value();
    }
    if (auto registered = facility.register_shortcut(combination.value()); !registered) {
        const std::string failure = "Failed to register global shortcut: " + registered.error();
        if (!unregistered) return fail(failure);
        auto restored = facility.register_shortcut(*unregistered);
        // The old shortcut is active again and the maps have not been touched, so they still match
        // the facility.
        if (restored) return fail(failure);
        // Neither shortcut is registered now, so both entries must go. The identity is erased
        // first because erasing by_id invalidates the iterator it is read through.
        fields.by_identity.erase(previous->second.identity);
        fields.by_id.erase(previous);
        return fail(failure + "; also failed to restore previous shortcut: " + restored.error());
    }
    // Has to come before by_id is overwritten, since `previous` refers to that same record. Moving
    // id "a" from identity 5 to 9 drops 5, adds 9 for "a", then stores 9 in the record of "a"; in
    // the other order 5 would stay behind.
    if (replacing) fields.by_identity.erase(previous->second.identity);
    fields.by_identity[identity] = id.value();
    fields.by_id[id.value()] = RegisteredShortcut{accelerator, identity};
    return {};
}

// An unknown id gives false, not an error. If the facility refuses the release, both map entries
// stay, so the call can be repeated.
Result<bool> shortcut_unregister(ShortcutState& state, ShortcutFacility& facility, std::string_view id_text) {
    if (auto allowed = require_desktop_permission(); !allowed) return fail(std::move(allowed).error());
    auto id = validate_shortcut_id(id_text);
    if (!id) return fail(std::move(id).error());
    auto guard = lock_shortcut_state(state);
    if (!guard) return fail(std::move(guard).error());
    ShortcutFields& fields = **guard;
    const auto found = fields.by_id.find(id.value());
    if (found == fields.by_id.end()) return false;
    auto combination = parse_accelerator(found->second.accelerator);
    if (!combination) return fail("Failed to unregister global shortcut: " + combination.error());
    if (auto released = facility.unregister_shortcut(combination.value()); !released)
        return fail("Failed to unregister global shortcut: " + released.error());
    // The identity is read through the iterator, so this erase comes before the one that
    // invalidates it.
    fields.by_identity.erase(found->second.identity);
    fields.by_id.erase(found);
    return true;
}

Result<void> shortcut_unregister_all(ShortcutState& state, ShortcutFacility& facility) {
    if (auto allowed = require_desktop_permission(); !allowed) return allowed;
    auto guard = lock_shortcut_state(state);
    if (!guard) return fail(std::move(guard).error());
    ShortcutFields& fields = **guard;
    // With nothing registered the call succeeds without reaching the facility.
    if (fields.by_id.empty()) return {};
    auto combinations = parse_registered_shortcuts(fields.by_id);
    if (!combinations) return fail(std::move(combinations).error());
    if (auto released = facility.unregister_shortcuts(combinations.value()); !released)
        return fail("Failed to unregister all global shortcuts: " + released.error());
    // Reached only after the facility has released the whole list; on failure both maps keep their
    // entries.
    fields.by_id.clear();
    fields.by_identity.clear();
    return {};
}

// Only presses are reported. An identity missing from the maps is dropped silently, as can happen
// when an event arrives after its shortcut was unregistered.
void on_shortcut_event(ShortcutState& state, PageEventSink& sink, std::uint32_t identity, bool pressed) {
    if (!pressed) return;
    boost::json::object payload;
    {
        // The guard lives in this inner block so that the lock is released before the sink is
        // called. The payload therefore takes what it needs from the maps here.
        auto guard = state.lock();
        if (!guard) return;
        const ShortcutFields& fields = **guard;
        const auto id = fields.by_identity.find(identity);
        if (id == fields.by_identity.end()) return;
        const auto shortcut = fields.by_id.find(id->second);
        if (shortcut == fields.by_id.end()) return;
        payload["shortcut_id"] = id->second;
        payload["accelerator"] = shortcut->second.accelerator;
    }
    sink.send("main", kShortcutTriggeredEvent, boost::json::serialize(payload));
}

// The handlers keep references, so the state and the facility must outlive the dispatcher's use of
// them. Answers are JSON text: null for a finished action, true or false for whether a shortcut
// was removed.
void register_shortcut_commands(CommandDispatcher& dispatcher, ShortcutState& state, ShortcutFacility& facility) {
    dispatcher.set_handler("shortcut_register", immediate([&state, &facility](const CommandCall& call) -> Result<std::string> {
                               auto id = call.args.text("shortcutId");
                               if (!id) return fail(std::move(id).error());
                               auto accelerator = call.args.text("accelerator");
                               if (!accelerator) return fail(std::move(accelerator).error());
                               auto done = shortcut_register(state, facility, id.value(), accelerator.value());
                               if (!done) return fail(std::move(done).error());
                               return std::string("null");
                           }));
    dispatcher.set_handler("shortcut_unregister", immediate([&state, &facility](const CommandCall& call) -> Result<std::string> {
                               auto id = call.args.text("shortcutId");
                               if (!id) return fail(std::move(id).error());
                               auto removed = shortcut_unregister(state, facility, id.value());
                               if (!removed) return fail(std::move(removed).error());
                               return std::string(removed.value() ? "true" : "false");
                           }));
    dispatcher.set_handler("shortcut_unregister_all", immediate([&state, &facility](const CommandCall&) -> Result<std::string> {
                               auto done = shortcut_unregister_all(state, facility);
                               if (!done) return fail(std::move(done).error());
                               return std::string("null");
                           }));
}

}  // namespace qv
