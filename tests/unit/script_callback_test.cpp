// Native code calling script functions through a ScriptCallback: the
// arguments each callee reads, repeated calls (the first ones run the
// general way, later ones in place) giving the same results, the plain code
// taking the general call, and errors leaving the Vm as they found it.
#include <gtest/gtest.h>

#include "lang/value_text.h"
#include "vm/exec/reference.h"
#include "vm/script_callback.h"
#include "vm/vm.h"

#include "compile_support.h"

namespace qv {
namespace {

constexpr std::string_view kProgram = R"(
fn add(a, b = 10) { return a + b }
fn three(a, b, c) { return [a, b, c] }
fn boom(v) { throw {v: v} }
fn spin(n) {
  let i = 0
  while i < n { i = i + 1 }
  return i
}
fn leave(v) { exit(v) }
fn chain(n) {
  if n == 0 { return 0 }
  return chain(n - 1) + 1
}
fn make_counter() {
  let n = 0
  return fn(step = 1) { n = n + step; return n }
}
let counter = make_counter()
let kind_of = type
let not_fn = 5
)";

struct Loaded : LoadedProgram {
    Loaded() : LoadedProgram(kProgram) {}
};

struct Case {
    std::string_view callee;
    std::vector<Value> args;
    std::size_t reads;     // arguments_read(args.size())
    std::string expected;  // the same for every call
};

std::vector<Case> cases() {
    auto i = [](std::int64_t v) { return Value::integer(v); };
    return {
        {"add", {i(1), i(2), i(3)}, 2, "3"},       // the extra argument is not read
        {"add", {i(1)}, 1, "11"},                  // the default fills the rest
        {"three", {i(1)}, 1, "[1,null,null]"},     // missing arguments are Empty
        {"three", {i(1), i(2), i(3), i(4)}, 3, "[1,2,3]"},
        {"kind_of", {i(1), i(2)}, 2, ""},          // a built-in is not called back
        {"not_fn", {i(1)}, 1, ""},
    };
}

void expect_cases(Loaded& l, bool plain) {
    for (const Case& c : cases()) {
        ScriptCallback callback(l.vm, *l.program, l.global(c.callee), 0);
        // The plain code reads every argument: it calls the general way.
        EXPECT_EQ(callback.arguments_read(c.args.size()), plain ? c.args.size() : c.reads) << c.callee;
        for (int round = 0; round < 3; ++round) {
            ASSERT_TRUE(callback.call(c.args.data(), c.args.size()))
                << c.callee << ": " << callback.failure().error.message;
            EXPECT_EQ(value_to_string(callback.result()), c.expected) << c.callee << " round " << round;
        }
    }
    EXPECT_EQ(l.vm.run_depth(), 0u);
}

TEST(ScriptCallback, ReadsOnlyDeclaredParametersAndGivesTheGeneralCallsResults) {
    const bool was = plain_code_requested();
    set_plain_code(false);
    Loaded l;
    expect_cases(l, false);
    set_plain_code(was);
}

TEST(ScriptCallback, PlainCodeTakesTheGeneralCall) {
    const bool was = plain_code_requested();
    set_plain_code(true);
    Loaded l;
    expect_cases(l, true);
    set_plain_code(was);
}

TEST(ScriptCallback, ClosureChangesItsCapturedVariableOnEveryCall) {
    Loaded l;
    ScriptCallback callback(l.vm, *l.program, l.global("counter"), 0);
    const Value step = Value::integer(5);
    std::string seen;
    for (int k = 0; k < 4; ++k) {
        const bool ok = k % 2 ? callback.call(&step, 1) : callback.call(nullptr, 0);
        ASSERT_TRUE(ok) << callback.failure().error.message;
        seen += value_to_string(callback.result()) + " ";
    }
    EXPECT_EQ(seen, "1 6 7 12 ");
    // Another callback object for the same closure shares its variable.
    auto r = ScriptCallback(l.vm, *l.program, l.global("counter"), 0).call_once({});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(value_to_string(*r), "13");
}

TEST(ScriptCallback, ThrowBecomesUncaughtExceptionOnEveryCall) {
    Loaded l;
    ScriptCallback callback(l.vm, *l.program, l.global("boom"), 7);
    for (int round = 0; round < 3; ++round) {
        const Value arg = Value::integer(round);
        ASSERT_FALSE(callback.call(&arg, 1));
        const RuntimeError error = std::move(callback.failure().error);
        EXPECT_EQ(error.message, "Uncaught exception: {\"v\":" + std::to_string(round) + "}");
        ASSERT_TRUE(error.thrown_value.has_value());
        EXPECT_EQ(l.vm.run_depth(), 0u);
    }
}

// One call with the Int `arg`: its value as text, or "error: " and its
// error's message.
std::string answer(ScriptCallback& callback, std::int64_t arg) {
    const Value v = Value::integer(arg);
    if (!callback.call(&v, 1)) return "error: " + callback.failure().error.message;
    return value_to_string(callback.result());
}

// The step budget stops a callback's loop as it stops any run, and every
// later call the same way, the Vm left as it was.
TEST(ScriptCallback, StepBudgetEndsTheCallsThatExceedIt) {
    Loaded l;
    ScriptCallback callback(l.vm, *l.program, l.global("spin"), 3);
    EXPECT_EQ(answer(callback, 2), "2");
    l.vm.set_step_budget(50);
    EXPECT_EQ(answer(callback, 1000), "error: step budget exhausted");
    EXPECT_EQ(answer(callback, 1000), "error: step budget exhausted");
    EXPECT_EQ(l.vm.run_depth(), 0u);
}

// A budget set once calls have run in place (their records made, their
// plans worked out) stops a run at the same step as on a Vm that never ran
// any: the calls in place count theirs as the first calls did.
TEST(ScriptCallback, StepBudgetSetLateStopsAtTheSameStep) {
    std::string fresh, warmed;
    for (std::uint64_t budget = 1; budget <= 60; ++budget) {
        Loaded a;
        ScriptCallback first(a.vm, *a.program, a.global("chain"), 3);
        a.vm.set_step_budget(budget);
        fresh += answer(first, 12) + ";";
        Loaded b;
        ScriptCallback second(b.vm, *b.program, b.global("chain"), 3);
        EXPECT_EQ(answer(second, 12), "12");
        b.vm.set_step_budget(budget);
        warmed += answer(second, 12) + ";";
    }
    EXPECT_EQ(warmed, fresh);
    EXPECT_NE(fresh.find("error: step budget exhausted"), std::string::npos);
    EXPECT_NE(fresh.find(";12;"), std::string::npos);
}

// exit() inside a callback answers its value as the call's result and
// stays pending: the next call takes the general way, which answers the
// same without running the body again.
TEST(ScriptCallback, ExitAnswersItsValueAndStaysPending) {
    Loaded l;
    ScriptCallback callback(l.vm, *l.program, l.global("leave"), 0);
    EXPECT_EQ(answer(callback, 4), "4");
    EXPECT_TRUE(l.vm.exit_value.has_value());
    EXPECT_EQ(answer(callback, 9), "4");
    EXPECT_EQ(l.vm.run_depth(), 0u);
}

}  // namespace
}  // namespace qv
