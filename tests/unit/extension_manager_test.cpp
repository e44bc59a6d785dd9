// The manager: the scan of a project's `extensions` folder and its order,
// registration and its conflicts, the library rules of script extensions,
// calls and their checks, the per-thread runtime cache and handles.
#include "extensions/manager/extension_loader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "extension_test_support.h"
#include "extensions/script_runner/pure_runtime.h"
#include "vm/extension_manager.h"

namespace qv {
namespace {

using test::Loaded;
using test::ScratchDir;
namespace fs = std::filesystem;

// A project folder whose packages are added by name under `extensions`.
class Project {
public:
    // The body can rely on `dir_`, since members are built before it runs. The folder exists from
    // the start, so a test may write a file or a link into it before any package is added.
    Project() { fs::create_directories(dir_ / "extensions"); }
    // The reference is tied to this Project, so the Project must stay alive while it is in use.
    const std::string& root() const { return dir_.path(); }
    // Only builds the path; nothing needs to exist there. `relative` may hold folders, as in
    // `a/inner.qvs`. Tests put the result into expected error texts, so it must match the loader's
    // spelling of the path exactly.
    std::string package_path(const std::string& relative) const { return dir_ / ("extensions/" + relative); }
    // A library package `name` with functions returning ints.
    void add(const std::string& relative, const std::string& name, const std::vector<std::string>& functions,
             const std::string& source, const std::string& bindings = "") {
        // A nested name such as `a/b/deep.qvs` needs its folders before the package is written;
        // folders that exist already are left as they are.
        fs::create_directories(fs::path(package_path(relative)).parent_path());
        // `functions` counts only while `bindings` is empty. With a bindings text given, the list
        // is ignored, which is why the counter package below passes `{}` for it.
        test::write_package(package_path(relative), test::qv_manifest(name),
                            bindings.empty() ? test::functions_bindings(functions) : bindings, source);
    }
    // Loads the project afresh on each call and gives "(loaded)" for success, so one EXPECT_EQ
    // covers both outcomes and a load that wrongly succeeds shows up in the failure text.
    std::string load_error() const {
        auto m = load_extension_manager(root());
        return m ? "(loaded)" : m.error();
    }

private:
    ScratchDir dir_;
};

// One parameterless function per name, each returning 1: {"fb"} gives the single line `fn fb() {
// return 1 }`. The names have to cover those in the bindings, because the load refuses a bound
// function that the source lacks.
std::string fn_source(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += "fn " + n + "() { return 1 }\n";
    return out;
}

// Keeps the order of `m.modules`, so one comparison checks both which packages were taken and how
// they were sorted.
std::vector<std::string> module_names(const LoadedExtensionManager& m) {
    std::vector<std::string> names;
    for (const ExtensionModule& module : m.modules) names.push_back(module.name);
    return names;
}

// A missing folder and an empty one both load with success but yield no manager, so callers must
// check the value as well as the result. A plain file in the folder's place is an error.
TEST(ExtensionManager, NoPackageNoManager) {
    ScratchDir dir;
    auto none = load_extension_manager(dir.path());
    ASSERT_TRUE(none);
    EXPECT_FALSE(none.value());
    fs::create_directory(dir / "extensions");
    EXPECT_FALSE(load_extension_manager(dir.path()).value());
    // The empty folder has to go first, as a file cannot be created at a path that a directory
    // holds.
    fs::remove(dir / "extensions");
    std::ofstream(dir / "extensions") << "x";
    EXPECT_EQ(load_extension_manager(dir.path()).error(),
              "extension path `" + dir / "extensions" + "` is not a directory");
}

// The packages are added out of order, so the order of creation cannot pass for the sort. Those
// directly in `extensions` or one folder down are taken, and the ending counts in upper case too,
// as `X.QVS` shows. `deep` lies two folders down and `x.qvs.txt` ends differently, so both are
// left out without an error.
TEST(ExtensionManager, TheScanTakesOneLevelOfFoldersInByteOrder) {
    Project p;
    p.add("b.qvs", "b_ext", {"fb"}, fn_source({"fb"}));
    p.add("a.qvs", "a_ext", {"fa"}, fn_source({"fa"}));
    p.add("a/inner.qvs", "inner", {"fi"}, fn_source({"fi"}));
    p.add("a/b/deep.qvs", "deep", {"fd"}, fn_source({"fd"}));
    p.add("X.QVS", "upper", {"fx"}, fn_source({"fx"}));
    p.add("x.qvs.txt", "txt", {"ft"}, fn_source({"ft"}));
    // Neither link is followed. If they were, `b_ext` would turn up a second time through `y.qvs`,
    // and `inner` through `linked`.
    fs::create_symlink(p.package_path("b.qvs"), p.package_path("y.qvs"));
    fs::create_directory_symlink(p.package_path("a"), p.package_path("linked"));
    auto m = load_extension_manager(p.root());
    ASSERT_TRUE(m) << m.error();
    // "X" < "a"; "a.qvs" < "a/inner.qvs" (the dot sorts before the separator).
    EXPECT_EQ(module_names(*m.value()), (std::vector<std::string>{"upper", "a_ext", "inner", "b_ext"}));
    // The index points into `modules`: after the sort `upper` is 0 and `a_ext` is 1, so the entry
    // `fa` leads to 1.
    EXPECT_EQ(m.value()->find_entry("fa")->module_index, 1u);
    // Entries follow the order of their modules and not their own names, so `fx` from `upper`
    // comes before `fa`.
    std::vector<std::string> entries;
    for (const ExtensionEntry& e : m.value()->entries()) entries.push_back(e.name);
    EXPECT_EQ(entries, (std::vector<std::string>{"fx", "fa", "fi", "fb"}));
}

// Entry names are shared by the whole project. Two packages with different names still clash when
// both bind `hash`, and the load then fails instead of letting one of them win.
TEST(ExtensionManager, RegistrationConflicts) {
    {
        Project p;
        p.add("one.qvs", "one", {"hash"}, fn_source({"hash"}));
        p.add("two.qvs", "two", {"hash"}, fn_source({"hash"}));
        EXPECT_EQ(p.load_error(), "Extension entry `hash` has already been registered by another extension");
    }
    // One package is enough to fail here, as the name is checked against the reserved ones even
    // when no other extension uses it. The message names both the extension and the entry.
    for (const char* reserved : {"json", "sleep", "envs", "task_race"}) {
        Project p;
        p.add("r.qvs", "res", {reserved}, fn_source({reserved}));
        EXPECT_EQ(p.load_error(), "Extension `res` entry `" + std::string(reserved) + "` conflicts with a reserved name");
    }
    {
        // A broken package fails the whole load, whatever sorts before it.
        Project p;
        p.add("a.qvs", "a_ext", {"fa"}, fn_source({"fa"}));
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the load reads it.
        std::ofstream(p.package_path("b.qvs")) << "not a zip";
        EXPECT_EQ(p.load_error(),
                  "Failed to load extension package `" + p.package_path("b.qvs") + "`: Failed to read .qvs zip: Not a zip archive");
    }
}

// The module is a bare WebAssembly header without sections, so it has no `memory` export and both
// modes fail for the same reason. The words before the path differ, and they show which runner the
// mode picked.
TEST(ExtensionManager, WebAssemblyPackagesGetTheRunnerOfTheirMode) {
    // The second text starts with a comma because it is put right after the `bindings` value,
    // before the closing brace. The empty one leaves `runtime` out, so the default mode applies.
    for (const char* runtime : {"", ",\"runtime\":{\"mode\":\"shared\",\"workers\":4}"}) {
        Project p;
        const std::string manifest =
            "{\"format\":\"qvs\",\"format_version\":1,\"name\":\"w\",\"version\":\"1.0.0\",\"kind\":\"wasm\","
            "\"abi\":\"qvs-wasi-1\",\"qv_min_version\":\"1.0.0\",\"api_version\":1,\"entry\":\"m.wasm\","
            "\"bindings\":\"bindings.json\"" + std::string(runtime) + "}";
        // `write_zip` returns an error text, empty on success. The module needs its explicit
        // length of 8: its first byte is zero, and a string built from the bare literal would end
        // there and be empty.
        ASSERT_EQ(test::write_zip(p.package_path("w.qvs"), {{"bindings.json", test::functions_bindings({"f"})},
                                                             {"m.wasm", std::string("\0asm\1\0\0\0", 8)},
                                                             {"manifest.json", manifest}}),
                  "");
        const bool shared = *runtime != '\0';
        EXPECT_EQ(p.load_error(),
                  (shared ? "Failed to load the shared extension service for extension package `"
                          : "Failed to load the WASM runner for extension package `") +
                      p.package_path("w.qvs") + "`: Extension `w` is missing memory export `memory`");
    }
}

// Each case is packed as the extension `lib` and loaded; an empty error means that it must load.
// The rules are applied at load time, so none of these functions has to be called for a fault to
// show.
TEST(ExtensionManager, TheLibraryRules) {
    const std::string lead = "Failed to load the pure QV runner for extension package `";
    struct Case {
        std::string source;
        std::string error;  // after "...`{path}`: "; empty: loads
        // Left empty, `Project::add` makes bindings for the one function `f`, so most cases differ
        // only in their source.
        std::string bindings = "";
    };
    // `f` is bound with two parameters here, so the source `fn f(a, b, c)` is reported as 3
    // against 2.
    const std::string two_params =
        "{\"api_version\":1,\"functions\":[{\"name\":\"f\",\"id\":1,\"params\":[{\"name\":\"a\",\"type\":\"any\"},"
        "{\"name\":\"b\",\"type\":\"any\"}],\"returns\":\"int\"}]}";
    // Adds an object `Box` with the method `get`, which takes no parameters. The cases that use it
    // break one part of the match each: the class is missing, `get` is not `pub`, or `get` takes
    // an `x`.
    const std::string with_object =
        "{\"api_version\":1,\"functions\":[{\"name\":\"f\",\"id\":1,\"returns\":\"int\"}],\"objects\":[{\"name\":"
        "\"Box\",\"type_id\":1,\"methods\":[{\"name\":\"get\",\"id\":2,\"returns\":\"int\"}]}]}";
    // The first case shows how wide "constant literal" is: an uppercase first letter is enough
    // (`Max_SIZE`), and nested arrays, objects and a regex all pass. A call, or a template with an
    // inserted value, is refused even under an uppercase name, as is a lowercase name with a plain
    // number. Class fields follow the same idea: `n: 1 + 1` is refused, while a nested literal
    // passes.
    const std::vector<Case> cases = {
        {"fn f() { return 1 }\nMax_SIZE = 10\nPI = 3.14\nLIMITS = [1, 2.5, {a: 1, b: [true, null]}]\nR = /a+/i\n", ""},
        {"let x = 1\nfn f() {}", "extension `lib` pure QV entry forbids top-level `let`; only fn, class, or uppercase "
                                 "constant literals may be declared"},
        {"max = 10\nfn f() {}", "extension `lib` pure QV entry forbids top-level `assign`; only fn, class, or "
                                "uppercase constant literals may be declared"},
        {"START = now()\nfn f() {}", "extension `lib` pure QV entry forbids top-level `assign`; only fn, class, or "
                                     "uppercase constant literals may be declared"},
        {"NAME = `t${1}`\nfn f() {}", "extension `lib` pure QV entry forbids top-level `assign`; only fn, class, or "
                                      "uppercase constant literals may be declared"},
        {"g(1)\nfn f() {}", "extension `lib` pure QV entry forbids top-level `expr`; only fn, class, or "
                            "uppercase constant literals may be declared"},
        {"println(1)\nfn f() {}", "extension `lib` pure QV entry forbids top-level `println`; only fn, class, or "
                                  "uppercase constant literals may be declared"},
        {"if true { }\nfn f() {}", "extension `lib` pure QV entry forbids top-level `if`; only fn, class, or "
                                   "uppercase constant literals may be declared"},
        {"fn f() {}\nclass Box { n: 1 + 1\n pub get() { return 1 } }",
         "extension `lib` class `Box` member `n` must be a literal field or method, but is `expr`", with_object},
        {"fn g() { return 1 }", "extension `lib` binding entry `f` has no matching fn in the QV source"},
        {"fn f(a, b, c) { return 1 }",
         "extension `lib` entry `f` parameter count differs from bindings: source has 3, bindings have 2", two_params},
        {"fn f() { return 1 }", "extension `lib` binding object `Box` has no matching class in the QV source",
         with_object},
        {"fn f() { return 1 }\nclass Box { n: 1\n get() { return 1 } }",
         "extension `lib` object `Box` method `get` has no matching public method in the QV source", with_object},
        {"fn f() { return 1 }\nclass Box { pub get(x) { return 1 } }",
         "extension `lib` method `Box.get` parameter count differs from bindings: source has 1, bindings have 0",
         with_object},
        {"fn f() { return 1 }\nclass Box { pub n: [1, {k: \"v\"}]\n pub get() { return 1 } }", "", with_object},
    };
    for (const Case& c : cases) {
        // A new project per case, or the packages of earlier cases would load along with this one.
        Project p;
        p.add("lib.qvs", "lib", {"f"}, c.source, c.bindings);
        EXPECT_EQ(p.load_error(), c.error.empty() ? "(loaded)" : lead + p.package_path("lib.qvs") + "`: " + c.error)
            << c.source;
    }
    Project p;
    p.add("lib.qvs", "lib", {"f"}, "fn f( { }");
    EXPECT_TRUE(p.load_error().starts_with(lead + p.package_path("lib.qvs") + "`: " + p.package_path("lib.qvs") +
                                           "!lib.qv:1:"))
        << p.load_error();
}


// The declared return types are checked on each call, so they matter as much as the names.
// `hidden` is left out on purpose to test an unbound method, and `close` is marked `dispose`,
// which makes its call end the handle.
const std::string kCounterBindings =
    "{\"api_version\":1,\"functions\":[{\"name\":\"make\",\"id\":1,\"returns\":\"Counter\"},"
    "{\"name\":\"bump\",\"id\":2,\"returns\":\"int\"},"
    "{\"name\":\"half\",\"id\":3,\"params\":[{\"name\":\"n\",\"type\":\"int\"}],\"returns\":\"int\"},"
    "{\"name\":\"nothing\",\"id\":4,\"returns\":\"object\"},"
    "{\"name\":\"fails\",\"id\":5,\"returns\":\"int\"}],"
    "\"objects\":[{\"name\":\"Counter\",\"type_id\":3,\"methods\":["
    "{\"name\":\"inc\",\"id\":10,\"returns\":\"int\"},"
    "{\"name\":\"me\",\"id\":11,\"returns\":\"Counter\"},"
    "{\"name\":\"fresh\",\"id\":12,\"returns\":\"Counter\"},"
    "{\"name\":\"close\",\"id\":13,\"returns\":\"null\",\"lifecycle\":\"dispose\"}]}]}";
const std::string kCounterSource =
    "STATE = [0]\n"
    "fn make() { return Counter.new() }\n"
    "fn bump() { STATE[0] = STATE[0] + 1\n return STATE[0] }\n"
    "fn half(n) { if n == 4 { return 2 }\n return n / 2 }\n"
    "fn nothing() { }\n"
    "fn fails() { throw \"boom\" }\n"
    "class Counter {\n  n: 0\n"
    "  pub inc() { this.n = this.n + 1\n return this.n }\n"
    "  pub me() { return this }\n"
    "  pub fresh() { return Counter.new() }\n"
    "  pub close() { return null }\n"
    "  pub hidden() { return 0 }\n}\n";

// All calls share one loaded project, so their order matters: the counter of `bump`, the object
// ids and the state of each object carry over from step to step.
TEST(ExtensionCalls, FunctionsObjectsAndTheirChecks) {
    Project p;
    p.add("counter.qvs", "counter", {}, kCounterSource, kCounterBindings);
    Loaded l(p.root());
    EXPECT_EQ(l.call("bump"), "1");
    EXPECT_EQ(l.call("bump"), "2");  // library globals persist on this thread
    // 3 / 2 gives a Float, and the bindings promise `int`. The value is refused, not converted.
    EXPECT_EQ(l.call("half", {Value::integer(3)}),
              "error: pure QV extension return type mismatch: bindings require `int`, got Float");
    EXPECT_EQ(l.call("half", {Value::integer(4)}), "2");
    EXPECT_EQ(l.call("half"), "error: extension call `half` requires 1 arguments, received 0");
    EXPECT_EQ(l.call("bump", {Value::integer(1)}), "error: extension call `bump` requires 0 arguments, received 1");
    EXPECT_EQ(l.call("nothing"), "");  // Empty passes for "object"
    const std::string thrown = l.call("fails");
    EXPECT_TRUE(thrown.starts_with("error: " + p.package_path("counter.qvs") + "!lib.qv:8:"));
    EXPECT_NE(thrown.find("Uncaught exception: boom"), std::string::npos) << thrown;

    const Value c = l.value_of("make");
    ASSERT_TRUE(c.is(ValueKind::ExtensionObject));
    // Object ids start at 1 within the runtime, while the type id 3 is the one that the bindings
    // give to `Counter`.
    EXPECT_EQ(c.as_extension_object().object_id, 1u);
    EXPECT_EQ(c.as_extension_object().type_id, 3u);
    EXPECT_EQ(l.call_method(c, "inc"), "1");
    EXPECT_EQ(l.call_method(c, "inc"), "2");
    EXPECT_EQ(l.call_method(c, "hidden"), "error: no method hidden");  // unbound: member is Empty
    EXPECT_FALSE(l.vm().extension_manager->has_method(c.as_extension_object(), "hidden"));
    // Asks the manager directly, past the member lookup, to reach its own check of the method
    // name. That check has another text and names the class.
    auto direct = l.vm().extension_manager->call_method(l.vm(), c, "hidden", {}, 0);
    EXPECT_EQ(direct ? "(called)" : direct.error().message, "extension object `Counter` has no method `hidden`");
    // Fetches the member and then calls it through the VM, because the returned Value itself is
    // needed here and `Loaded::call_method` gives only text.
    auto me = l.vm().call_value(*chunk_new(), l.vm().get_member(c, Value::string("me"), false).value(), {}, 0);
    ASSERT_TRUE(me);
    EXPECT_TRUE(value_structural_equal(me.value(), c));  // the same handle back
    const Value other = [&] {
        auto r = l.vm().call_value(*chunk_new(), l.vm().get_member(c, Value::string("fresh"), false).value(), {}, 0);
        return r.value();
    }();
    // The id is 2 and not 3, so the call of `me` before it used up no number for the object it
    // returned.
    EXPECT_EQ(other.as_extension_object().object_id, 2u);
    EXPECT_EQ(l.call_method(c, "inc", {Value::integer(1)}), "error: extension call `inc` requires 0 arguments, received 1");
    EXPECT_EQ(l.call_method(c, "close"), "null");
    EXPECT_EQ(l.call_method(c, "inc"), "error: extension object `Counter` handle 1 is no longer valid");
    // Disposing handle 1 leaves handle 2 working. It also has a count of its own: `c` had reached
    // 2, while this object starts from 0 and gives 1.
    EXPECT_EQ(l.call_method(other, "inc"), "1");

    // A value of the entry's name from elsewhere, with another call id.
    const Value forged = Value::extension_function(make_ref<ExtensionFunctionObject>(StringObject::make("bump"), 0, 9));
    auto r = l.vm().call_value(*chunk_new(), forged, {}, 0);
    EXPECT_EQ(r ? "(called)" : r.error().message, "extension entry `bump` registration does not match");
    const Value unknown = Value::extension_function(make_ref<ExtensionFunctionObject>(StringObject::make("nope"), 0, 1));
    r = l.vm().call_value(*chunk_new(), unknown, {}, 0);
    EXPECT_EQ(r ? "(called)" : r.error().message, "extension entry `nope` is not registered");
    // This error comes from the check before the call and not from a `throw` in a script, so it
    // carries no thrown value.
    EXPECT_FALSE(r.error().thrown_value);
}

TEST(ExtensionCalls, TheInstallRefusesNamesInUseAndMakesConstants) {
    Project p;
    p.add("counter.qvs", "counter", {}, kCounterSource, kCounterBindings);
    Vm vm = Vm::with_root_str(p.root());
    // Must be set before the extensions load, since the install compares its entries with the
    // globals present at that moment.
    vm.globals.insert_or_assign("bump", Value::integer(1));
    auto loaded = vm.load_extensions();
    EXPECT_EQ(loaded ? "(installed)" : loaded.error(), "extension entry `bump` conflicts with the current global name");
    // A second VM on the same project has no such global and installs without trouble, so the
    // refusal above was due to the name and not to the package.
    Vm fresh = Vm::with_root_str(p.root());
    ASSERT_TRUE(fresh.load_extensions());
    EXPECT_TRUE(fresh.constant_names.contains("make"));
}

TEST(ExtensionCalls, TheRuntimeCacheKeeps64AndHandlesOutliveNoRuntime) {
    // Run on a thread of its own: its cache starts empty and goes with it.
    std::thread([] {
        Project p;
        p.add("counter.qvs", "counter", {}, kCounterSource, kCounterBindings);
        // With `counter` this makes 65 packages, one more than the cache holds. Each needs its own
        // function name, as a repeated one would fail the load.
        for (int i = 0; i < 64; ++i)
            p.add("lib" + std::to_string(100 + i) + ".qvs", "lib" + std::to_string(i), {"f" + std::to_string(i)},
                  fn_source({"f" + std::to_string(i)}));
        Loaded l(p.root());
        const Value c = l.value_of("make");  // the first runtime made on this thread
        EXPECT_EQ(l.call("bump"), "1");
        // `counter` and `f0` to `f62` fill the cache with exactly 64 runtimes. `f63` is held back
        // to be the one too many.
        for (int i = 0; i < 63; ++i) ASSERT_EQ(l.call("f" + std::to_string(i)), "1");
        EXPECT_EQ(pure_runtime_count(), 64u);
        // The first runtime is still there, as its count goes on from 1. This recent use does not
        // save it: the next call drops it all the same, because age is what counts.
        EXPECT_EQ(l.call("bump"), "2");
        ASSERT_EQ(l.call("f63"), "1");  // the 65th: the oldest runtime goes
        EXPECT_EQ(pure_runtime_count(), 64u);
        // Made again, its top level runs again and its objects are gone; the
        // new runtime's first object has the old one's id, but not its generation.
        EXPECT_EQ(l.call("bump"), "1");
        const Value again = l.value_of("make");
        EXPECT_EQ(again.as_extension_object().object_id, c.as_extension_object().object_id);
        EXPECT_EQ(l.call_method(c, "inc"), "error: extension object `Counter` handle 1 is no longer valid");
        EXPECT_EQ(l.call_method(again, "inc"), "1");
    }).join();
}

// Runs on its own thread, so that it starts with a new runtime and no objects from other tests
// count towards the limit.
TEST(ExtensionCalls, AtMost4096LiveObjectsInOneRuntime) {
    std::thread([] {
        Project p;
        p.add("counter.qvs", "counter", {}, kCounterSource, kCounterBindings);
        Loaded l(p.root());
        std::vector<Value> kept;
        for (int i = 0; i < 4096; ++i) kept.push_back(l.value_of("make"));
        EXPECT_EQ(l.call("make"), "error: extension `counter` exceeds the pure QV object handle limit of 4096");
        // The limit is on live objects and not on all ever made: closing one of the 4096 makes
        // room, and the next `make` succeeds.
        EXPECT_EQ(l.call_method(kept[7], "close"), "null");
        EXPECT_EQ(l.call("make"), "ext_object:Counter");
    }).join();
}

TEST(DisposedHandles, TheLatestDisposalsAreKeptAndReturnedHandlesForgotten) {
    DisposedHandles set;
    const std::uint64_t generation = extension_generation_open();
    // Builds a handle from its id and generation, with the same name and type each time, so that
    // only those two tell handles apart in this test.
    const auto value = [](std::uint64_t id, std::uint64_t generation) {
        return Value::extension_object(make_ref<ExtensionObjectHandle>(StringObject::make("T"), 0, 1, id, generation));
    };
    std::vector<Value> kept;  // the handles live as values do
    // Makes a new handle object on every call, so a match in `contains` must come from the id and
    // generation, not from the address.
    const auto handle = [&](std::uint64_t id) -> const ExtensionObjectHandle& {
        kept.push_back(value(id, generation));
        return kept.back().as_extension_object();
    };
    // Three times the limit, with every third id returned and so forgotten. That still leaves two
    // times the limit to remember, so the set has to drop old ids to stay within its bound.
    const std::uint64_t count = 3 * DisposedHandles::kLimit;
    for (std::uint64_t i = 0; i < count; ++i) {
        set.insert(handle(i));
        // The handle is returned inside an array, so the search for returned handles has to look
        // into containers too.
        if (i % 3 == 0) set.forget_returned(Value::array(make_ref<ArrayObject>(std::vector<Value>{value(i, generation)})));
    }
    EXPECT_LE(set.size(), DisposedHandles::kLimit);
    // `count` is a multiple of 3, so `count - 1` leaves the remainder 2 and was never returned,
    // while `count - 3` is a multiple of 3 and was.
    EXPECT_TRUE(set.contains(handle(count - 1)));
    EXPECT_FALSE(set.contains(handle(count - 3)));  // returned again: live
    EXPECT_FALSE(set.contains(handle(0)));          // the oldest are forgotten
    // The id is held, but under another generation. Both must match, or a new runtime's object
    // would count as disposed because an old one had its number.
    EXPECT_FALSE(set.contains(value(count - 1, extension_generation_open()).as_extension_object()));
    set.insert(handle(count - 1));  // held already: nothing changes
    EXPECT_TRUE(set.contains(handle(count - 1)));
}

}  // namespace
}  // namespace qv
