// Global built-ins whose results scripts cannot pin down: the random draw
// and its scaling, path display forms, and the refusals inside a web request.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lang/chunk.h"
#include "vm/builtins.h"
#include "vm/vm.h"

namespace qv {
namespace {

TEST(Rand, DrawIsTheFirstSplitMix64Output) {
    // Published SplitMix64 outputs for these seeds.
    EXPECT_EQ(splitmix64_first(0), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(splitmix64_first(1234567), 6457827717110365317ull);
}

TEST(Rand, ScalesTheUnitDrawToItsBounds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double x;
        std::vector<Value> args;
        std::string expected;  // type and display text
    };
    const Case cases[] = {
        {0.25, {}, "Float 0.25"},
        {1.0, {Value::integer(10)}, "Int 10"},  // only a draw of exactly 1 reaches the bound
        {0.999, {Value::integer(10)}, "Int 9"},
        {0.5, {Value::number(10.0)}, "Float 5"},
        {0.0, {Value::integer(-3)}, "Int -3"},
        {0.5, {Value::integer(-3)}, "Int -2"},   // floor, not truncation
        {0.99, {Value::integer(-3)}, "Int -1"},
        {0.5, {Value::integer(5), Value::integer(1)}, "Int 3"},
        {0.5, {Value::integer(1), Value::integer(5)}, "Int 3"},
        {0.5, {Value::integer(1), Value::integer(5), Value::number(0.5)}, "Float 3"},
        {0.5, {Value::string("8")}, "Int 4"},
        {0.5, {Value::string("x")}, "Int 0"},
        {0.5, {Value::number(nan)}, "Float 0"},                       // bounds 0 and 0
        {0.5, {Value::number(nan), Value::integer(4)}, "Float 4"},    // the other bound
        {0.5, {Value::integer(4), Value::number(nan)}, "Float 4"},
        {0.5, {Value::number(nan), Value::number(nan)}, "Float NaN"},
        {0.5, {Value::string("nan"), Value::string("nan")}, "Int 0"},  // NaN as an integer
        {1.0, {Value::string("1e300")}, "Int 9223372036854775807"},
        {0.0, {Value::string("-1e300")}, "Int -9223372036854775808"},
    };
    for (const Case& c : cases) {
        Value v = rand_scaled(c.x, c.args);
        std::string shown = std::string(value_type_name(v)) + " " + value_to_string(v);
        EXPECT_EQ(shown, c.expected) << c.x << " with " << c.args.size() << " arguments";
    }
    // A Float anywhere among the arguments keeps the result a Float.
    Value wide = rand_scaled(1.0, std::vector<Value>{Value::number(1e300), Value::boolean(true)});
    ASSERT_TRUE(wide.is_float());
    EXPECT_EQ(wide.as_float(), 1e300);
}

TEST(ScriptPaths, DisplayForms) {
    struct Case {
        std::string_view path;
        std::string_view shown;
    };
    const Case display[] = {
        {"/srv/app/a.qv", "/srv/app/a.qv"},
        {"\\\\?\\C:\\dir\\a.qv", "C:/dir/a.qv"},
        {"\\\\?\\UNC\\srv\\share\\a", "//srv/share/a"},
        {"dir\\sub/a.qv", "dir/sub/a.qv"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},  // not UTF-8: replaced
        {"", ""},
    };
    for (const Case& c : display) EXPECT_EQ(path_display_string(c.path), c.shown) << c.path;

    struct Relative {
        std::string_view path, base, shown;
    };
    const Relative relative[] = {
        {"/srv/app", "/srv/app", "."},
        {"/srv/app/", "/srv/app", "."},
        {"/srv/app/lib/x.qv", "/srv/app", "lib/x.qv"},
        {"/srv/app/lib/x.qv", "/srv/app/", "lib/x.qv"},
        {"/srv/application/x.qv", "/srv/app", "/srv/application/x.qv"},  // components, not characters
        {"/srv/x.qv", "/srv/app", "/srv/x.qv"},
        {"/", "/", "."},
        {"/srv/app/x.qv", "/", "srv/app/x.qv"},
        {"lib/x.qv", ".", "lib/x.qv"},
        {".", ".", "."},
        {"<eval>", "/srv/app", "<eval>"},
        {"/srv/app/x.qv", ".", "/srv/app/x.qv"},
    };
    for (const Relative& c : relative)
        EXPECT_EQ(relative_display_path(c.path, c.base), c.shown) << c.path << " under " << c.base;
}

// A Vm serving a web request. The built-ins only test whether the request
// record is present, so a stand-in address is enough.
void serve_web_request(Vm& vm) {
    static int marker = 0;
    vm.web_request = std::shared_ptr<WebResponseControl>(std::make_shared<int>(0),
                                                         reinterpret_cast<WebResponseControl*>(&marker));
}

TEST(BuiltinsInAWebRequest, PauseRefusesAndSleepIsBounded) {
    Vm vm;
    serve_web_request(vm);
    Ref<Chunk> chunk = chunk_new();
    vm.output = "kept";

    auto paused = vm.call_builtin(*chunk, "pause", {Value::string("> ")}, 3);
    ASSERT_FALSE(paused.ok());
    EXPECT_EQ(paused.error().message, "pause() cannot wait for terminal input in the context of a web request");
    EXPECT_EQ(paused.error().instruction_index, 3u);
    EXPECT_EQ(vm.output, "kept");  // nothing was written out

    auto too_long = vm.call_builtin(*chunk, "sleep", {Value::integer(30001)}, 7);
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error().message,
              "sleep() allows up to 30000 milliseconds in a web request context, currently 30001 milliseconds");
    EXPECT_EQ(too_long.error().instruction_index, 7u);

    for (Value count : {Value::integer(0), Value::integer(-40000), Value::string("x"), Value::integer(1)}) {
        auto slept = vm.call_builtin(*chunk, "sleep", {count}, 0);
        ASSERT_TRUE(slept.ok()) << value_to_string(count);
        EXPECT_TRUE(slept->is_empty());
    }
}

}  // namespace
}  // namespace qv
