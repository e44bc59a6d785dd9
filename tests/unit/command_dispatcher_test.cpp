// The desktop commands' dispatcher: exact names, argument decoding and its
// texts, one answer per call, page event scripts and the shared routines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/json.hpp>

#include "app/commands/api_state.h"
#include "app/commands/command_support.h"
#include "app/commands/command_table.h"
#include "app/commands/dispatcher.h"
#include "app/commands/page_events.h"

namespace qv {
namespace {

// Sends named calls with JSON arguments through the dispatcher and records what comes back. The
// helper `call` parses the arguments, invokes the command with a responder that fills an `Answer`,
// and returns it, so a test can tell apart an unknown name, a failure and a repeated answer. Tests
// that need a working command first install a handler under its name. The last two tests check the
// page event script and the helpers for text, paths and shared state without a dispatcher.
struct Answer {
    bool handled = false;
    int count = 0;
    bool ok = false;
    std::string text;
};

Answer call(const CommandDispatcher& dispatcher, std::string_view name, std::string_view args_json) {
    Answer answer;
    // The responder writes into a local by reference, so this helper suits commands that answer
    // before `invoke` returns. The test with a late answer builds its own responder.
    CommandResponder responder([&](bool ok, std::string text) {
        ++answer.count;
        answer.ok = ok;
        answer.text = std::move(text);
    });
    answer.handled = dispatcher.invoke(name, boost::json::parse(args_json), "main", responder);
    return answer;
}

TEST(CommandDispatcher, NamesAreExactAndUnbuiltGroupsSaySo) {
    // Adding or removing a command means changing this number too.
    EXPECT_EQ(desktop_commands().size(), 90u);
    CommandDispatcher dispatcher;
    for (const char* name : {"QV_CALL", " qv_call", "qv_call ", "plugin:event|listen", ""}) {
        const Answer a = call(dispatcher, name, "{}");
        EXPECT_FALSE(a.handled) << name;
        EXPECT_EQ(a.count, 0);
    }
    // A listed name with no handler still counts as handled: the page gets one failure that names
    // the command and its group.
    const Answer tray = call(dispatcher, "tray_enable", "{}");
    EXPECT_TRUE(tray.handled);
    EXPECT_EQ(tray.count, 1);
    EXPECT_FALSE(tray.ok);
    EXPECT_EQ(tray.text, "Command tray_enable is not available: the tray commands are not built yet");
}

TEST(CommandDispatcher, ArgumentsDecodeByTheirCamelCaseKeys) {
    CommandDispatcher dispatcher;
    dispatcher.set_handler("credential_has", immediate([](const CommandCall& c) -> Result<std::string> {
        auto id = c.args.text("credentialId");
        if (!id) return fail(std::move(id).error());
        return "\"" + id.value() + "\"";
    }));
    dispatcher.set_handler("window_set_size", immediate([](const CommandCall& c) -> Result<std::string> {
        auto w = c.args.i32("width");
        if (!w) return fail(std::move(w).error());
        return std::to_string(w.value());
    }));
    dispatcher.set_handler("app_unwatch_path", immediate([](const CommandCall& c) -> Result<std::string> {
        // The outer result carries a decoding error and the inner optional an absent value, so a
        // missing key and an explicit null both end as `null` below.
        auto id = c.args.optional_text("watchId");
        if (!id) return fail(std::move(id).error());
        return id.value() ? "\"" + *id.value() + "\"" : std::string("null");
    }));
    // 2147483647 is the largest signed 32-bit value and passes, while 2147483648 is refused for
    // its value and 1.5 for its type. An array in place of an object reads as one without the key.
    const struct {
        const char* name;
        const char* args;
        bool ok;
        const char* text;
    } cases[] = {
        {"credential_has", R"({"credentialId": "a"})", true, "\"a\""},
        {"credential_has", R"({"credential_id": "a"})", false,
         "invalid args `credentialId` for command `credential_has`: command credential_has missing required key "
         "credentialId"},
        {"credential_has", R"({"credentialId": 5})", false,
         "invalid args `credentialId` for command `credential_has`: invalid type: integer `5`, expected a string"},
        {"credential_has", "[]", false,
         "invalid args `credentialId` for command `credential_has`: command credential_has missing required key "
         "credentialId"},
        {"window_set_size", R"({"width": 2147483647})", true, "2147483647"},
        {"window_set_size", R"({"width": 2147483648})", false,
         "invalid args `width` for command `window_set_size`: invalid value: integer `2147483648`, expected i32"},
        {"window_set_size", R"({"width": 1.5})", false,
         "invalid args `width` for command `window_set_size`: invalid type: floating point `1.5E0`, expected i32"},
        {"app_unwatch_path", "{}", true, "null"},
        {"app_unwatch_path", R"({"watchId": null})", true, "null"},
        {"app_unwatch_path", R"({"watchId": "w"})", true, "\"w\""},
    };
    for (const auto& c : cases) {
        const Answer a = call(dispatcher, c.name, c.args);
        EXPECT_TRUE(a.handled);
        EXPECT_EQ(a.count, 1);
        EXPECT_EQ(a.ok, c.ok) << c.name << " " << c.args;
        EXPECT_EQ(a.text, c.text) << c.name << " " << c.args;
    }
}

TEST(CommandDispatcher, APageGetsOneAnswerEvenFromALateOrThrowingCommand) {
    CommandDispatcher dispatcher;
    // Holds a copy of the responder past the end of the handler, as a command finishing later
    // would.
    std::optional<CommandResponder> kept;
    dispatcher.set_handler("qv_call", [&](const CommandCall&, const CommandResponder& r) { kept = r; });
    dispatcher.set_handler("app_quit", [](const CommandCall&, const CommandResponder&) { throw std::runtime_error("boom"); });
    int answers = 0;
    CommandResponder responder([&](bool, std::string) { ++answers; });
    EXPECT_TRUE(dispatcher.invoke("qv_call", boost::json::object(), "main", responder));
    EXPECT_EQ(answers, 0);
    // The copy and the original share one answer: the first `succeed` counts, and the failure and
    // the second success after it are dropped, leaving 1.
    kept->succeed("1");
    kept->fail_with("late");
    responder.succeed("2");
    EXPECT_EQ(answers, 1);
    // The handler throws without touching its responder, so the one answer comes from the
    // dispatcher, with the exception's text in it.
    const Answer thrown = call(dispatcher, "app_quit", "{}");
    EXPECT_EQ(thrown.count, 1);
    EXPECT_EQ(thrown.text, "Command app_quit failed: boom");
}

TEST(PageEvents, TheScriptCarriesTheNameAsJson) {
    EXPECT_EQ(page_event_script("qv://backend/event", R"({"a":1})"),
              R"(window.dispatchEvent(new CustomEvent("qv://backend/event", { detail: {"a":1} }));)");
    // The quote and the line break must arrive as escapes, since raw ones would end or break the
    // script's string literal.
    EXPECT_EQ(page_event_script("a\"b\n", "{}"), R"(window.dispatchEvent(new CustomEvent("a\"b\n", { detail: {} }));)");
}

TEST(CommandSupport, SharedRoutines) {
    // Whitespace alone counts as empty, but an accepted text comes back untrimmed.
    EXPECT_EQ(require_non_empty_text(" a ", "title").value(), " a ");
    EXPECT_EQ(require_non_empty_text("\t\n", "title").error(), "title cannot be empty");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(absolute_path_text("docs").value(), std::string(cwd) + "/docs");
    EXPECT_EQ(absolute_path_text("/srv/x").value(), "/srv/x");
    ApiState state;
    EXPECT_EQ(tray_is_enabled(state).value(), false);
    // From here on the state reports itself corrupted, so the normal read has to come before this
    // call.
    state.poison_for_test();
    EXPECT_EQ(lock_api_state(state).error(), "Desktop API state is corrupted");
    EXPECT_EQ(tray_is_enabled(state).error(), "Desktop API state is corrupted");
}

}  // namespace
}  // namespace qv
