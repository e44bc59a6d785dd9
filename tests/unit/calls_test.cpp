// Calls from native code into a Vm: calls by name, callbacks, native scopes,
// error callbacks, and the statement text a failing assert quotes.
#include <gtest/gtest.h>
#include <pthread.h>

#include <optional>

#include "lang/compiler.h"
#include "lang/lexer.h"
#include "lang/parser.h"
#include "lang/value_report.h"
#include "vm/builtins.h"
#include "vm/vm.h"

#include "compile_support.h"

namespace qv {
namespace {

Ref<Chunk> compile(std::string_view source) { return compile_test_source(source); }

using Loaded = LoadedProgram;

std::vector<Value> ints(std::initializer_list<std::int64_t> xs) {
    std::vector<Value> out;
    for (auto x : xs) out.push_back(Value::integer(x));
    return out;
}

constexpr std::string_view kProgram = R"(
fn add(a, b = 10) { return a + b }
fn boom(v) { throw {v: v} }
fn make_counter() {
  let n = 0
  return fn() { n = n + 1; return n }
}
let counter = make_counter()
let not_fn = 5
let last = empty
let kind_of = type
fn remember(text) { last = text }
)";

TEST(CallFunctionByName, CallsEachKindOfGlobal) {
    Loaded l(kProgram);
    struct Case {
        std::string_view name;
        std::vector<Value> args;
        std::string expected;
    };
    std::vector<Case> cases;
    cases.push_back({"add", ints({1, 2}), "3"});
    cases.push_back({"add", ints({1}), "11"});  // default
    cases.push_back({"counter", {}, "1"});      // a global closure keeps its cells
    cases.push_back({"counter", {}, "2"});
    cases.push_back({"kind_of", ints({1}), "Int"});  // a global holding a built-in
    for (auto& c : cases) {
        auto r = l.vm.call_function_by_name(c.name, std::move(c.args));
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
        EXPECT_EQ(value_to_string(*r), c.expected) << c.name;
    }
    EXPECT_EQ(l.vm.native_depth, 0u);
}

TEST(CallFunctionByName, ReportsWhatCannotBeCalled) {
    Loaded l(kProgram);
    l.vm.globals["orphan"] = Value::local_function(0);  // a function without its defining chunk
    struct Case {
        std::string_view name;
        std::string message;
    };
    const Case cases[] = {
        {"nope", "Callable QV function not found `nope`"},
        {"not_fn", "`not_fn` is not a callable function, the current type is Int"},
        {"orphan", "QV function `orphan` is missing the corresponding bytecode block"},
        {"QV", "Callable QV function not found `QV`"},      // built-ins are not globals
        {"type", "Callable QV function not found `type`"},
    };
    for (const auto& c : cases) {
        auto r = l.vm.call_function_by_name(c.name, {});
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_FALSE(r.error().thrown_value.has_value());
        EXPECT_EQ(r.error().instruction_index, 0u);
    }
    EXPECT_EQ(l.vm.native_depth, 0u);
}

TEST(CallFunctionByName, ThrownValueBecomesUncaughtExceptionCarryingIt) {
    Loaded l(kProgram);
    auto r = l.vm.call_function_by_name("boom", ints({4}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, R"(Uncaught exception: {"v":4})");
    ASSERT_TRUE(r.error().thrown_value.has_value());
    ASSERT_TRUE(r.error().thrown_value->is_object());
    EXPECT_EQ(value_to_string(*r.error().thrown_value->as_object().map.find("v")), "4");
}

TEST(CallFunctionByName, HugeThrownValueIsReportedCutAndCaughtWhole) {
    // Shared parts: the whole display text would take gigabytes.
    Loaded l("let big = [1]\nfor 40 { big = [big, big] }\nfn boom_big() { throw big }\n");
    auto r = l.vm.call_function_by_name("boom_big", {});
    ASSERT_FALSE(r.ok());
    const std::string& m = r.error().message;
    EXPECT_EQ(m.size(), std::string_view("Uncaught exception: ").size() + kMaxReportedValueBytes + kReportCutMark.size());
    EXPECT_TRUE(m.starts_with("Uncaught exception: [[[[")) << m.substr(0, 40);
    EXPECT_TRUE(m.ends_with(kReportCutMark));
    ASSERT_TRUE(r.error().thrown_value.has_value());
    EXPECT_EQ(r.error().thrown_value->identity(), l.vm.lookup_global("big")->identity());
}

TEST(CallCallback, CallsScriptFunctionsOnly) {
    Loaded l(kProgram);
    const Chunk& chunk = *l.program;
    // Script functions and closures are called back.
    auto fn = l.vm.lookup_global("add");
    ASSERT_TRUE(fn);
    auto r = l.vm.call_callback(chunk, *fn, ints({2, 3}), 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(value_to_string(*r), "5");

    // A built-in or a bound method is not called: `exit` would set the exit value.
    auto exit_fn = builtin_function_value("exit");
    ASSERT_TRUE(exit_fn);
    r = l.vm.call_callback(chunk, *exit_fn, ints({1}), 0);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->is_empty());
    EXPECT_FALSE(l.vm.exit_value.has_value());

    auto method = l.vm.get_member(Value::new_array(), Value::string("push"), false);
    ASSERT_TRUE(method.ok());
    ASSERT_TRUE(method->is_bound_method());
    r = l.vm.call_callback(chunk, *method, ints({1}), 0);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->is_empty());
}

TEST(DeliverErrorCallback, PrintsWithoutCallbackAndCallsOne) {
    Loaded l(kProgram);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(l.vm.deliver_error_callback(*l.program, std::nullopt, "it broke").ok());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "it broke\n");

    auto remember = l.vm.lookup_global("remember");
    ASSERT_TRUE(remember);
    ASSERT_TRUE(l.vm.deliver_error_callback(*l.program, *remember, "the text").ok());
    EXPECT_EQ(value_to_string(l.vm.globals["last"]), "the text");

    auto boom = l.vm.lookup_global("boom");
    auto failed = l.vm.deliver_error_callback(*l.program, *boom, "x");
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().thrown_value.has_value());
}

TEST(NativeScope, OutermostEntryGetsFreshIncludeSet) {
    Vm vm;
    IncludeOnceSet original = vm.include_once;
    original->insert("/before");

    auto saved = vm.enter_native_scope();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(*saved, original);
    EXPECT_NE(vm.include_once, original);
    EXPECT_TRUE(vm.include_once->empty());
    vm.include_once->insert("/outer");
    IncludeOnceSet outer = vm.include_once;

    // A nested entry shares the outer set.
    auto nested = vm.enter_native_scope();
    EXPECT_FALSE(nested.has_value());
    EXPECT_EQ(vm.native_depth, 2u);
    EXPECT_EQ(vm.include_once, outer);
    vm.leave_native_scope(std::move(nested));
    EXPECT_EQ(vm.native_depth, 1u);
    EXPECT_EQ(vm.include_once, outer);

    vm.leave_native_scope(std::move(saved));
    EXPECT_EQ(vm.native_depth, 0u);
    EXPECT_EQ(vm.include_once, original);

    // Leaving without a saved set never goes below 0 and starts a fresh set.
    vm.leave_native_scope(std::nullopt);
    EXPECT_EQ(vm.native_depth, 0u);
    EXPECT_NE(vm.include_once, original);
    EXPECT_TRUE(vm.include_once->empty());
}

TEST(CallFunction, UnknownFunctionNumber) {
    Loaded l(kProgram);
    auto r = l.vm.call_function(*l.program, 999, {}, 3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "function number 999 does not exist");
    EXPECT_EQ(r.error().instruction_index, 3u);
}

TEST(RunMain, ExitValueIsTheOutputWhenNothingWasPrinted) {
    struct Case {
        std::string_view source;
        std::string output;
    };
    const Case cases[] = {
        {"fn f() { exit(7) }\nf()\nprintln(1)", "7"},
        {"print(\"a\")\nexit(\"\")", "a"},
        {"exit(\"\")", ""},
        {"println(1)\nthis_is_fine = 2", "1\n"},
    };
    for (const auto& c : cases) {
        Ref<Chunk> program = compile(c.source);
        Vm vm;
        auto r = vm.run_main(*program);
        ASSERT_TRUE(r.ok()) << c.source << ": " << r.error().to_string();
        EXPECT_EQ(*r, c.output) << c.source;
        EXPECT_EQ(vm.output, c.output);
    }
}

// Each tag runs in a child Vm, which meets the nesting limit before it runs
// an instruction of its own: the error is placed at the tag. (A test here
// rather than a script: ten thousand nested tags are slow under sanitizers.)
TEST(RunMain, RunawayRecursionThroughTemplateTagsIsReportedAtTheTag) {
    Ref<Chunk> program = compile("fn f(n) { return `${f(n)}` }\nf(0)\n");
    // On a stack as large as the script runner's, so that the nesting limit
    // comes before the native stack's.
    struct Job {
        Ref<Chunk> program;
        std::optional<Result<std::string, RuntimeError>> run;
    } job{program, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, std::size_t{1} << 30);
    pthread_t thread;
    auto entry = [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        Vm vm;
        j->run.emplace(vm.run_main(*j->program));
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, entry, &job), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    ASSERT_TRUE(job.run.has_value());
    const auto& run = *job.run;
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().message, "call depth exceeds 10000 nested calls");
    ASSERT_TRUE(run.error().span.has_value());
    EXPECT_EQ(run.error().span->line, 1u);
    EXPECT_EQ(run.error().span->column, 21u);
    EXPECT_EQ(run.error().function_name, std::optional<std::string>("f"));
}

TEST(AssertStatementText, FindsTheCallOnItsLine) {
    struct Case {
        std::string_view source;
        std::uint64_t line;
        std::uint64_t column;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"assert(x > 1)", 1, 7, "assert(x > 1)"},
        {"assert(x > 1)", 1, 1, "assert(x > 1)"},   // at the name: the next parenthesis
        {"assert(x > 1)", 0, 0, "assert(x > 1)"},   // line and column 0 count as 1
        {"  assert (x)  ", 1, 10, "assert (x)"},     // a blank before the parenthesis
        {"y = 1; assert(f(g(1)), \"m\") // c", 1, 14, "assert(f(g(1)), \"m\")"},
        {"assert(s == \")\", 'a)', `(`)", 1, 7, "assert(s == \")\", 'a)', `(`)"},
        {"assert(s == \"a\\\")\", 1) + 1", 1, 7, "assert(s == \"a\\\")\", 1)"},
        {"  assert(x,   \n  y)", 1, 9, "assert(x,"},   // runs past the line: rest of it, trimmed
        {"first\r\nassert(ok)\r\n", 2, 7, "assert(ok)"},
        {"héllo(1); assert(é)", 1, 17, "assert(é)"},    // columns count characters
        {"check(x)", 1, 6, std::nullopt},                // another callee
        {"my_assert(x)", 1, 10, std::nullopt},           // the whole name must match
        {"assert(x)", 1, 100, std::nullopt},             // past the end: no parenthesis after it
        {"assert x", 1, 1, std::nullopt},
        {"assert(x)", 2, 1, std::nullopt},               // no such line
        {"", 1, 1, std::nullopt},
        {"\xff\xfe assert(x)", 1, 10, std::nullopt},     // not text
    };
    for (const auto& c : cases) {
        EXPECT_EQ(assert_statement_text(c.source, c.line, c.column), c.expected)
            << c.source << " @" << c.line << ":" << c.column;
    }
}

TEST(BuiltinNames, TablesAndLookups) {
    auto names = global_name_table();
    ASSERT_EQ(names.size(), 53u);
    EXPECT_EQ(names.front(), "envs");
    EXPECT_EQ(names.back(), "JSON_PRETTY");
    for (std::string_view web : {"header", "status_code", "redirect", "send_file"}) {
        EXPECT_TRUE(builtin_function_value(web).has_value()) << web;
        EXPECT_EQ(std::count(names.begin(), names.end(), web), 0) << web;
    }
    // Objects are not functions.
    for (std::string_view object : {"QV", "Math", "ffi", "JSON_PRETTY"}) {
        EXPECT_FALSE(builtin_function_value(object).has_value()) << object;
        EXPECT_TRUE(builtin_global_object(object).has_value()) << object;
    }
    EXPECT_EQ(builtin_global_object("JSON_PRETTY")->text(), "JSON_PRETTY");
    EXPECT_EQ(builtin_global_object("ffi")->ffi_kind(), FfiKind::Module);
    EXPECT_FALSE(builtin_function_value("Echo").has_value());
    EXPECT_FALSE(builtin_global_object("math").has_value());
    EXPECT_TRUE(is_standard_module_name("reqwest"));
    EXPECT_FALSE(is_standard_module_name("QV"));

    // Every function name of the global table is a NativeFunction of that name.
    std::size_t functions = 0;
    for (std::string_view n : names) {
        if (auto v = builtin_function_value(n)) {
            EXPECT_TRUE(v->is(ValueKind::NativeFunction));
            EXPECT_EQ(v->text(), n);
            ++functions;
        }
    }
    EXPECT_EQ(functions, 49u);

    Vm vm;
    auto r = vm.call_builtin(*chunk_new(), "no_such", {}, 4);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Unknown system function `no_such`");
    EXPECT_EQ(r.error().instruction_index, 4u);
}

}  // namespace
}  // namespace qv
