// The global-shortcut commands against a recording facility: the id and
// accelerator rules, the limit of 16, replacing with restore on failure,
// and the events of presses.
#include <gtest/gtest.h>

#include <set>

#include <boost/json.hpp>

#include "app/commands/page_events.h"
#include "app/commands/shortcut_commands.h"

namespace qv {
namespace {

// Stands in for the platform side: `calls` logs attempts in order, refused ones included, while
// `grabbed` changes only on success, so it shows what would still be held after a failed step.
class RecordingFacility : public ShortcutFacility {
public:
    Result<void> register_shortcut(const KeyCombination& c) override {
        // Logged before the failure check, so the number in a refusal is the 1-based position of
        // that attempt among all calls, unregisters included.
        calls.push_back("register " + std::to_string(c.identity()));
        // Counts down one refusal per attempt: 1 fails a new grab but lets the restoring grab
        // through, 2 fails both.
        if (failing_registers > 0) {
            --failing_registers;
            return fail("grab refused " + std::to_string(calls.size()));
        }
        grabbed.insert(c.identity());
        return {};
    }
    Result<void> unregister_shortcut(const KeyCombination& c) override {
        calls.push_back("unregister " + std::to_string(c.identity()));
        if (failing_unregister) return fail("ungrab refused");
        grabbed.erase(c.identity());
        return {};
    }
    Result<void> unregister_shortcuts(const std::vector<KeyCombination>& list) override {
        // Logs the list's size, not identities, so a bulk release shows up as one call, such as
        // "unregister 16".
        calls.push_back("unregister " + std::to_string(list.size()));
        if (failing_unregister) return fail("ungrab refused");
        for (const auto& c : list) grabbed.erase(c.identity());
        return {};
    }
    std::vector<std::string> calls;
    std::set<std::uint32_t> grabbed;
    int failing_registers = 0;
    bool failing_unregister = false;
};

class RecordingSink : public PageEventSink {
public:
    void send(std::string_view window, std::string_view name, std::string_view payload) override {
        events.push_back(std::string(window) + " " + std::string(name) + " " + std::string(payload));
    }
    std::vector<std::string> events;
};

// The text must parse, because the combination is dereferenced without a check.
std::uint32_t id_of(std::string_view text) { return parse_key_combination(text).combination->identity(); }

// Success becomes an empty string, so a command that wrongly succeeds fails the comparison with
// its expected message.
std::string error_of(Result<void> result) { return result ? "" : result.error(); }

TEST(ShortcutCommands, RegistersOnceForOneCombination) {
    ShortcutState state;
    RecordingFacility facility;
    EXPECT_TRUE(shortcut_register(state, facility, "save", "Ctrl+S"));
    // Repeating an id with an equal combination succeeds without reaching the facility;
    // "control+s" on the next line has the same identity as "Ctrl+S", so the log stays at one
    // call.
    EXPECT_TRUE(shortcut_register(state, facility, "save", "Ctrl+S"));
    EXPECT_TRUE(shortcut_register(state, facility, "save", "control+s"));
    EXPECT_EQ(facility.calls.size(), 1u);
    // The spelling from the first registration is kept, not the later "control+s".
    EXPECT_EQ((*state.lock())->by_id.at("save").accelerator, "Ctrl+S");
    // A combination belongs to one id, and the clash is found despite different case and
    // surrounding spaces.
    EXPECT_EQ(error_of(shortcut_register(state, facility, "other", " ctrl+S ")),
              "Shortcut is already registered by `save`");

    EXPECT_TRUE(shortcut_register(state, facility, "save", "Ctrl+Shift+S"));
    // Entry 0 is the first register, so entry 1 being the unregister shows that the old
    // combination is released before the new one is grabbed.
    EXPECT_EQ(facility.calls.at(1), "unregister " + std::to_string(id_of("Ctrl+S")));
    EXPECT_EQ(facility.grabbed, std::set<std::uint32_t>{id_of("Ctrl+Shift+S")});

    RecordingSink sink;
    // Of these three events only the second is sent: the first identity was dropped by the
    // replacement, and the third is a release, not a press.
    on_shortcut_event(state, sink, id_of("Ctrl+S"), true);  // no longer registered
    on_shortcut_event(state, sink, id_of("Ctrl+Shift+S"), true);
    on_shortcut_event(state, sink, id_of("Ctrl+Shift+S"), false);
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0], R"(main qv://shortcut/triggered {"shortcut_id":"save","accelerator":"Ctrl+Shift+S"})");
}

TEST(ShortcutCommands, IdsAndAccelerators) {
    ShortcutState state;
    RecordingFacility facility;
    const std::string id_message =
        "shortcut_id must be 1-64 characters and contain only letters, digits, hyphens, and underscores";
    // F1 is a valid accelerator, so only the id can cause the refusal; 65 characters is one past
    // the limit, and the 64 accepted below is the limit itself.
    for (const std::string& bad : {std::string(65, 'a'), std::string("a.b"), std::string(), std::string("   ")})
        EXPECT_EQ(error_of(shortcut_register(state, facility, bad, "F1")), id_message) << bad;
    EXPECT_TRUE(shortcut_register(state, facility, std::string(64, 'a'), "F1"));
    // Outer spaces are trimmed before the id is stored, as the event's payload shows.
    EXPECT_TRUE(shortcut_register(state, facility, "  spaced_id-2 ", "F2"));
    RecordingSink sink;
    on_shortcut_event(state, sink, id_of("F2"), true);
    EXPECT_EQ(sink.events.at(0), R"(main qv://shortcut/triggered {"shortcut_id":"spaced_id-2","accelerator":"F2"})");

    EXPECT_EQ(error_of(shortcut_register(state, facility, "long", std::string(129, 'x'))),
              "Accelerator cannot be empty or exceed 128 characters");
    EXPECT_EQ(error_of(shortcut_register(state, facility, "blank", "  ")),
              "Accelerator cannot be empty or exceed 128 characters");
    EXPECT_EQ(error_of(shortcut_register(state, facility, "bad", "Ctrl+Hyper+S")),
              "Invalid shortcut format: unknown key `Hyper`");
    // Only the two accepted registrations reached the facility; each refusal above came before any
    // grab.
    EXPECT_EQ(facility.calls.size(), 2u);
}

TEST(ShortcutCommands, AtMostSixteen) {
    ShortcutState state;
    RecordingFacility facility;
    // Each id and combination must differ, since a repeat would be a no-op or a refusal and would
    // not fill a slot.
    for (int i = 1; i <= 16; ++i)
        ASSERT_TRUE(shortcut_register(state, facility, "k" + std::to_string(i), "Ctrl+F" + std::to_string(i)));
    EXPECT_EQ(error_of(shortcut_register(state, facility, "k17", "Ctrl+F17")), "Global shortcut count cannot exceed 16");
    EXPECT_TRUE(shortcut_register(state, facility, "k16", "Alt+F17"));  // replacing is not limited
    EXPECT_TRUE(shortcut_unregister_all(state, facility));
    // Still 16, because Alt+F17 took the place of Ctrl+F16 instead of adding an entry.
    EXPECT_EQ(facility.calls.back(), "unregister 16");
    EXPECT_TRUE((*state.lock())->by_identity.empty());
    facility.calls.clear();
    EXPECT_TRUE(shortcut_unregister_all(state, facility));  // nothing left: the facility is not asked
    // An unknown id is not an error: the result holds false, and true means that an entry was
    // removed.
    EXPECT_FALSE(shortcut_unregister(state, facility, "never").value());
    EXPECT_TRUE(facility.calls.empty());
}

TEST(ShortcutCommands, FailedReplacementsRestoreOrRemove) {
    ShortcutState state;
    RecordingFacility facility;
    ASSERT_TRUE(shortcut_register(state, facility, "save", "Ctrl+S"));

    // The log so far has one call; the replacement adds unregister (2), the refused Ctrl+D (3) and
    // the restoring Ctrl+S (4), hence "grab refused 3" in the message.
    facility.failing_registers = 1;  // the new grab fails, the old one comes back
    EXPECT_EQ(error_of(shortcut_register(state, facility, "save", "Ctrl+D")),
              "Failed to register global shortcut: grab refused 3");
    EXPECT_EQ((*state.lock())->by_id.at("save").identity, id_of("Ctrl+S"));
    EXPECT_EQ(facility.grabbed, std::set<std::uint32_t>{id_of("Ctrl+S")});

    // Calls continue at 5 with the unregister, then 6 refuses Ctrl+D and 7 refuses the restore.
    // With nothing grabbed, both maps must drop the entry.
    facility.failing_registers = 2;  // neither comes back: the id is gone
    EXPECT_EQ(error_of(shortcut_register(state, facility, "save", "Ctrl+D")),
              "Failed to register global shortcut: grab refused 6; also failed to restore previous shortcut: grab refused 7");
    EXPECT_TRUE((*state.lock())->by_id.empty());
    EXPECT_TRUE((*state.lock())->by_identity.empty());

    ASSERT_TRUE(shortcut_register(state, facility, "save", "Ctrl+S"));
    // The flag stays set for the next three commands. Each reports its own prefix and leaves the
    // entry in place, so the state still matches what the facility holds.
    facility.failing_unregister = true;
    EXPECT_EQ(error_of(shortcut_register(state, facility, "save", "Ctrl+D")),
              "Failed to unregister previous shortcut: ungrab refused");
    EXPECT_EQ(shortcut_unregister(state, facility, "save").error(), "Failed to unregister global shortcut: ungrab refused");
    EXPECT_EQ(error_of(shortcut_unregister_all(state, facility)), "Failed to unregister all global shortcuts: ungrab refused");
    EXPECT_EQ((*state.lock())->by_id.size(), 1u);
    facility.failing_unregister = false;
    EXPECT_TRUE(shortcut_unregister(state, facility, "save").value());

    (*state.lock())->by_id["broken"] = {"Ctrl+Nothing", 5};
    // The entry planted above has text that does not parse, and releasing everything parses the
    // stored accelerators again, so the command reports the bad entry.
    EXPECT_EQ(error_of(shortcut_unregister_all(state, facility)),
              "Registered shortcut state is invalid: unknown key `Nothing`");
    // Done last, because from here on commands get an error instead of the maps.
    state.poison_for_test();
    EXPECT_EQ(error_of(shortcut_register(state, facility, "save", "Ctrl+S")), "Global shortcut state is corrupted");
    RecordingSink sink;
    on_shortcut_event(state, sink, 5, true);
    EXPECT_TRUE(sink.events.empty());
}

}  // namespace
}  // namespace qv
