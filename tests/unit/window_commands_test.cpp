// The window, tray, dialog and notification commands up to the point where
// they would reach the toolkit: argument decoding, the commands' own checks
// and their order, and the close settings in ApiState. Nothing here needs a
// display: a command that passes its checks posts its toolkit part to an
// executor whose loop never runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "app/commands/clipboard_commands.h"
#include "app/commands/dialog_commands.h"
#include "app/commands/dispatcher.h"
#include "app/commands/notify_commands.h"
#include "app/commands/tray_commands.h"
#include "app/commands/window_commands.h"
#include "app/shell/main_thread.h"

namespace qv {
namespace {

// The responder can run during invoke, much later, or not at all, so count tells these apart: 0
// means still waiting, 1 means answered. The values of ok and text mean something only once count
// is above 0.
struct Answer {
    int count = 0;
    bool ok = false;
    std::string text;
};

// Each test gets the real command handlers on a GLib context of its own. That context is not
// iterated until the destructor, so work posted to the executor stays pending for the whole test
// and a command that got that far shows a count of 0.
class WindowCommands : public ::testing::Test {
protected:
    WindowCommands() : loop_context_(g_main_context_new()), executor_(loop_context_) {
        context_.executor = &executor_;
        context_.api = &api_;
        context_.app = &app_;
        // There is no window to hand out, so a handler that relied on one during the call itself
        // would fail here.
        context_.main_window = [] { return nullptr; };
        register_window_commands(dispatcher_, context_);
        register_tray_commands(dispatcher_, context_);
        register_dialog_commands(dispatcher_, context_);
        register_clipboard_commands(dispatcher_, context_);
        register_notify_commands(dispatcher_, context_);
    }
    // The order matters: the executor is closed first so that the drain finds no live work, and
    // the context is released last because the drain still uses it.
    ~WindowCommands() override {
        // The posted toolkit parts are dropped unrun; their scheduled runs
        // then find nothing to do.
        executor_.close();
        // FALSE makes each iteration non-blocking, so the loop ends as soon as no source is ready
        // instead of waiting for new events.
        while (g_main_context_iteration(loop_context_, FALSE)) {
        }
        g_main_context_unref(loop_context_);
    }

    // Runs a command as the window "main". The args must be valid JSON, since boost::json::parse
    // throws on anything else. The answer is shared with the responder because a posted command
    // may keep the responder after this function has returned.
    std::shared_ptr<Answer> call(std::string_view name, std::string_view args) {
        auto answer = std::make_shared<Answer>();
        CommandResponder responder([answer](bool ok, std::string text) {
            ++answer->count;
            answer->ok = ok;
            answer->text = std::move(text);
        });
        // This checks only that invoke returns true. A command's own failure arrives through the
        // responder with ok false, not through this return value.
        EXPECT_TRUE(dispatcher_.invoke(name, boost::json::parse(args), "main", responder)) << name;
        return answer;
    }

    // The command's failure, answered before anything reaches the toolkit.
    std::string refusal(std::string_view name, std::string_view args) {
        // Nothing runs the loop between the call and the check, so a count of 1 proves that the
        // command answered on the calling stack. Had it posted its work first, the count would be
        // 0 and the test would fail here.
        auto answer = call(name, args);
        EXPECT_EQ(answer->count, 1) << name << " " << args;
        EXPECT_FALSE(answer->ok) << name << " " << args;
        return answer->text;
    }

    // Returns a copy taken under the lock, so the caller holds no guard while it compares fields
    // or calls further commands. The lock result is dereferenced unchecked: do not use this after
    // poison_for_test.
    ApiFields fields() {
        auto guard = lock_api_state(api_);
        return **guard;
    }

    // Members are built in this order, so the context exists before executor_ takes it. They are
    // destroyed in reverse, so the dispatcher goes before the states and the executor that the
    // command context points to.
    GMainContext* loop_context_;
    MainThreadExecutor executor_;
    ApiState api_;
    AppState app_;
    WindowCommandContext context_;
    CommandDispatcher dispatcher_;
};

TEST_F(WindowCommands, SizesAreDecodedAsUnsignedThirtyTwoBitsAndNotZero) {
    struct Case {
        const char* args;
        const char* text;
    };
    // The first row decodes well and fails the command's own check for zero. The others fail while
    // decoding, and their texts name the argument at fault. In the last row width is fine, so the
    // missing height is what gets reported.
    for (const Case& c : std::initializer_list<Case>{
             {R"({"width":1,"height":0})", "Window width and height must be greater than 0"},
             {R"({"width":null,"height":5})",
              "invalid args `width` for command `window_set_size`: invalid type: null, expected u32"},
             {R"({"width":-1,"height":5})",
              "invalid args `width` for command `window_set_size`: invalid value: integer `-1`, expected u32"},
             {R"({"width":1e300,"height":5})",
              "invalid args `width` for command `window_set_size`: invalid type: floating point `1E300`, expected u32"},
             {R"({"width":4294967296,"height":5})",
              "invalid args `width` for command `window_set_size`: invalid value: integer `4294967296`, expected u32"},
             {R"({"width":5})",
              "invalid args `height` for command `window_set_size`: command window_set_size missing required key height"},
         })
        EXPECT_EQ(refusal("window_set_size", c.args), c.text) << c.args;
    // 4294967295 is the largest 32-bit unsigned value, one below the 4294967296 refused above, and
    // 1 is the smallest height allowed. Both pass, so the command posts its work and stays
    // unanswered.
    auto posted = call("window_set_size", R"({"width":4294967295,"height":1})");
    EXPECT_EQ(posted->count, 0);  // waits for the main loop
}

TEST_F(WindowCommands, TitlesColoursModesAndEdgesGetTheirOwnTexts) {
    // The raw string leaves \t for the JSON parser, which turns it into a tab. The title therefore
    // holds nothing but whitespace, and that counts as empty.
    EXPECT_EQ(refusal("window_set_title", R"({"title":"  \t"})"), "window title cannot be empty");
    EXPECT_EQ(refusal("window_set_background_color", R"({"color":"#12345"})"),
              "Window background color must use #RRGGBB format");
    // The comparison is case-sensitive: "hide" is a mode, "Hide" is not.
    EXPECT_EQ(refusal("window_set_close_mode", R"({"mode":"Hide"})"), "Unsupported close mode: Hide");
    // The window is looked up before the edge is read; it is looked up on
    // the main thread, so only another window's call is refused at once.
    auto other = std::make_shared<Answer>();
    // The call helper speaks for "main" in every call, so a call from another window needs its own
    // responder.
    CommandResponder responder([other](bool ok, std::string text) {
        ++other->count;
        other->ok = ok;
        other->text = std::move(text);
    });
    // The accepted spelling is top_left, so this edge would be turned down if it were read now. A
    // count of 0 shows that no such answer is given during the call.
    dispatcher_.invoke("window_start_resize", boost::json::parse(R"({"edge":"top-left"})"), "other", responder);
    EXPECT_EQ(other->count, 0);
}

TEST_F(WindowCommands, CloseSettingsChangeOnlyApiState) {
    // The spaces around the mode are trimmed before it is matched. The answer comes at once
    // because only ApiState changes.
    auto hide = call("window_set_close_mode", R"({"mode":" hide "})");
    EXPECT_TRUE(hide->ok) << hide->text;
    EXPECT_EQ(fields().close_mode, CloseMode::Hide);
    call("window_close_now", "{}");
    EXPECT_TRUE(fields().close_now);  // set before the close request is posted
    // Switching the intercept on leaves a pending close_now alone. Switching it off clears both
    // flags, so the two calls must stay in this order for the test to see the difference.
    EXPECT_TRUE(call("window_set_close_intercept", R"({"enabled":true})")->ok);
    EXPECT_TRUE(fields().close_now);
    EXPECT_TRUE(call("window_set_close_intercept", R"({"enabled":false})")->ok);
    EXPECT_FALSE(fields().close_intercept);
    EXPECT_FALSE(fields().close_now);
    // Poisoning comes last, because from here on the state can no longer be read through fields().
    // "exit" is a valid mode, so the refusal below can come only from the state.
    api_.poison_for_test();
    EXPECT_EQ(refusal("window_set_close_mode", R"({"mode":"exit"})"), "Desktop API state is corrupted");
    EXPECT_EQ(refusal("window_close_now", "{}"), "Desktop API state is corrupted");
}

TEST_F(WindowCommands, DeveloperToolsNeedTheSettingAndLeaveTheStateUnlocked) {
    EXPECT_EQ(refusal("window_open_devtools", "{}"), "dev.devtools is disabled; developer tools cannot be opened");
    // The refused command read its setting from AppState. Locking the state again succeeds only if
    // the command let go of its own guard when it returned early.
    EXPECT_TRUE(lock_app_state(app_));
}

// (A menu that passes goes on to the main thread, which says whether a tray
// is enabled: the window test checks that.)
TEST_F(WindowCommands, TrayItemsAreCheckedBeforeTheTrayIsLookedAt) {
    struct Case {
        const char* menu;
        const char* text;
    };
    // Types are not trimmed, so " separator " is unknown, while a blank ID does count as empty. A
    // separator needs neither ID nor text, which is why the second row reports `show`. Wrong JSON
    // types fail earlier, in decoding, and name the whole `menu` argument.
    for (const Case& c : std::initializer_list<Case>{
             {R"([{"type":" separator "}])", "Unsupported tray menu item type:  separator "},
             {R"([{"type":"separator"},{"id":"show"}])", "Text for tray menu item `show` cannot be empty"},
             {R"([{"id":" ","text":"Open"}])", "Tray menu item ID cannot be empty"},
             {R"([{"id":"a","text":"A","enabled":"yes"}])",
              "invalid args `menu` for command `tray_set_menu`: invalid type: string \"yes\", expected a boolean"},
             {R"([[{"id":"a"}]])", "invalid args `menu` for command `tray_set_menu`: invalid type: sequence, expected a map"},
         })
        EXPECT_EQ(refusal("tray_set_menu", std::string(R"({"menu":)") + c.menu + "}"), c.text) << c.menu;
    // Items i0 to i9999 are valid and only the 10001st lacks its text. A refusal that names `last`
    // shows that the check went through the whole list and that no limit on the number of items
    // stepped in first.
    std::string many = R"({"menu":[)";
    for (int i = 0; i < 10000; ++i) many += R"({"id":"i)" + std::to_string(i) + R"(","text":"Item"},)";
    many += R"({"id":"last"}]})";
    EXPECT_EQ(refusal("tray_set_menu", many), "Text for tray menu item `last` cannot be empty");
}

TEST_F(WindowCommands, TrayIconsAndTooltipsAreCheckedBeforeTheTrayIsLookedAt) {
    EXPECT_EQ(refusal("tray_set_icon", R"({"icon":"  "})"), "Tray icon path cannot be empty");
    EXPECT_EQ(refusal("tray_set_tooltip", R"({"text":""})"), "Tray tooltip cannot be empty");
    // rfind with position 0 can match only at the start, so the result is 0 exactly when the text
    // begins with the prefix. The rest of the message is left open.
    EXPECT_EQ(refusal("tray_set_icon", R"({"icon":"icons/../../secret.png"})").rfind("tray.icon ", 0), 0u);
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array and not
    // a string literal.
    char folder[] = "/tmp/qv-tray-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string not_image = std::string(folder) + "/icon.png";
    const int fd = ::open(not_image.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(::write(fd, "not an image", 12), 12);
    ::close(fd);
    // The file can be read but holds no image, and so it gets a different text from the missing
    // file below, which reports the system's error 2.
    EXPECT_EQ(refusal("tray_set_icon", R"({"icon":")" + not_image + "\"}").rfind("Read tray icon failed: ", 0), 0u);
    EXPECT_EQ(refusal("tray_set_icon", R"({"icon":")" + std::string(folder) + "/missing.png\"}"),
              "Read tray icon file failed: No such file or directory (os error 2)");
    ::unlink(not_image.c_str());
    ::rmdir(folder);
}

TEST_F(WindowCommands, DialogOptionsAreCheckedBeforeAnyDialogOpens) {
    struct Case {
        const char* command;
        const char* args;
        const char* text;
    };
    // An extension is given without its dot, so ".jpg" spoils the filter although "png" is fine.
    // The message kind is trimmed but case-sensitive: " Error " is reported as "Error" and still
    // refused.
    for (const Case& c : std::initializer_list<Case>{
             {"dialog_open_file", R"({"options":{"filters":[{"name":"Images","extensions":["png",".jpg"]}]}})",
              "File filter `Images` contains an invalid extension"},
             {"dialog_save_file", R"({"options":{"filters":[{"name":"  ","extensions":["png"]}]}})",
              "File filter name cannot be empty"},
             {"dialog_open_files", R"({"options":{"filters":[{"name":"Text","extensions":[]}]}})",
              "File filter `Text` requires at least one extension"},
             {"dialog_open_dir", R"({"options":{"filters":[{"name":"Text","extensions":[" "]}]}})",
              "File filter `Text` contains an invalid extension"},
             {"dialog_open_file", R"({"options":{"title":5}})",
              "invalid args `options` for command `dialog_open_file`: invalid type: integer `5`, expected a string"},
             {"dialog_message", R"({"message":"   "})", "Message cannot be empty"},
             {"dialog_confirm", R"({"message":""})", "Confirmation message cannot be empty"},
             {"dialog_confirm", R"({"message":"Go?","options":{"kind":" Error "}})", "Unsupported message kind: Error"},
         })
        EXPECT_EQ(refusal(c.command, c.args), c.text) << c.command << " " << c.args;
    // The options may be left out altogether.
    EXPECT_EQ(call("dialog_open_file", "{}")->count, 0);  // valid: waits for its dialog
}

TEST_F(WindowCommands, NotificationsAreAlwaysGranted) {
    // The state is asked for before and after the request, to show that requesting permission
    // changes nothing. The text is JSON, so its quotes are part of the expected value.
    for (const char* name : {"notify_permission_state", "notify_request_permission", "notify_permission_state"}) {
        auto answer = call(name, "{}");
        EXPECT_TRUE(answer->ok);
        EXPECT_EQ(answer->text, "\"granted\"");
    }
    EXPECT_EQ(refusal("notify_show", R"({"options":{"body":7}})"),
              "invalid args `options` for command `notify_show`: invalid type: integer `7`, expected a string");
}

}  // namespace
}  // namespace qv
