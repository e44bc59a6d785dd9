// The WebAssembly runner: what a package must be to become a runner, what
// an instance needs to come up, one call's memory protocol with its
// failures, the result checks, path-role arguments and the thread's
// instance cache.
#include "extensions/wasm/wasm_runner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "extension_test_support.h"
#include "extensions/wasm/path_roles.h"
#include "extensions/wasm/wasm_call.h"
#include "extensions/wasm/wasm_instance.h"
#include "wasm_runner_test_support.h"

namespace qv {
namespace {

using test::ScratchDir;
using wasm_test::construction_error;
using wasm_test::ModuleParts;
using wasm_test::module_text;
using wasm_test::runner_of;
using wasm_test::wasm_bytes;
using wasm_test::wasm_package;
namespace fs = std::filesystem;

// Error texts about the package start with this, and a second failure joined after "; " repeats
// it.
const std::string kLead = "Extension `t` ";

// The default parts answer f without help, so tests that do not care about the module's code start
// from this one.
std::string minimal_module() { return wasm_bytes(module_text({})); }

// A module exporting what `exports` says beside a memory (or in its place).
std::string with_exports(const std::string& exports, const std::string& memory = "(memory (export \"memory\") 1)") {
    // The memory text goes in unchecked: an empty one leaves the memory out, and a table may take
    // its name, which is how the export checks are reached.
    return wasm_bytes("(module " + memory + " " + exports + ")");
}

// A fixed address is enough here, because the modules built from these exports are checked and
// compiled but not called.
const std::string kAlloc = "(func (export \"qvs_alloc\") (param i32) (result i32) (i32.const 8))";
const std::string kCall = "(func (export \"qvs_call\") (param i32 i32 i32) (result i64) (i64.const 0))";
const std::string kFree = "(func (export \"qvs_free\") (param i32 i32))";
// Together with the default memory these make up the four exports a package needs; the cases leave
// out or replace one at a time.
const std::string kRequired = kAlloc + kCall + kFree;

// Several cases break more than one rule at once, and the error they expect shows which check
// comes first.
TEST(WasmRunnerConstruction, TheChecksInTheirOrder) {
    ScratchDir dir;
    std::ofstream(dir / "file") << "x";
    // Type, function, start and code sections; the body leaves a value where
    // its type has none.
    const std::string start_and_bad_code("\0asm\1\0\0\0\x01\x04\x01\x60\0\0\x03\x02\x01\0\x08\x01\0"
                                         "\x0a\x06\x01\x04\0\x41\0\x0b",
                                         29);
    // Dropping the three bytes at offsets 18 to 20 removes the start section and leaves 26 of the
    // 29 bytes. The faulty body stays, so the compiler gets to see it.
    const std::string bad_code = start_and_bad_code.substr(0, 18) + start_and_bad_code.substr(21);
    // `error` is the text that must follow the lead, and an empty one means that the runner must
    // be built.
    struct Case {
        std::string what, manifest_extra, module, root, error;
    };
    // The first case has an empty module and a root that does not exist, yet the permissions are
    // what is reported. They appear as `net, env` although the manifest lists env first, so the
    // order is the runner's own. The root is likewise looked at only when a file permission is
    // declared, as the case with `/nowhere` and no permission shows.
    const std::vector<Case> cases = {
        {"net and env, named in their order", ",\"permissions\":[\"env\",\"fs_read\",\"net\"]", "", "/nowhere",
         "declares the `net, env` permission, but the WASM runner does not currently expose that capability"},
        {"http alone", ",\"permissions\":[\"http\"]", minimal_module(), "/",
         "declares the `http` permission, but the WASM runner does not currently expose that capability"},
        {"a root that does not resolve, shown normalised", ",\"permissions\":[\"fs_read\"]", minimal_module(),
         "/nowhere/./x/../y",
         "failed to initialize the WASI filesystem: could not resolve project root `/nowhere/y`: No such file or "
         "directory (os error 2)"},
        {"a root that is a file", ",\"permissions\":[\"fs_write\"]", minimal_module(), dir / "file",
         "failed to initialize the WASI filesystem: project root `" + dir.path() + "/file` is not a directory"},
        {"no root needed without file permissions", "", minimal_module(), "/nowhere", ""},
        {"a start section, refused before the code is compiled", "", start_and_bad_code, "/",
         "WASM entry point must not contain a start section"},
        {"the same code without it is compiled, and refused", "", bad_code, "/",
         "failed to compile WASM entry point `m.wasm`: "},
        {"malformed sections", "", std::string("\0asm\1\0\0\0\x01\x05\x01", 11), "/",
         "failed to parse WASM entry-point sections: "},
        {"no memory", "", with_exports(kRequired, ""), "/", "is missing memory export `memory`"},
        {"a table named memory", "", with_exports(kRequired, "(table (export \"memory\") 1 funcref)"), "/",
         "export `memory` must be a memory export"},
        {"a 64-bit memory", "", with_exports(kRequired, "(memory (export \"memory\") i64 1)"), "/",
         "export `memory` cannot use memory64"},
        {"a shared memory", "", with_exports(kRequired, "(memory (export \"memory\") 1 1 shared)"), "/",
         "export `memory` cannot use shared memory"},
        {"qvs_call missing", "", with_exports(kAlloc + kFree), "/", "is missing function export `qvs_call`"},
        {"qvs_alloc a global", "", with_exports("(global (export \"qvs_alloc\") i32 (i32.const 0))" + kCall + kFree),
         "/", "export `qvs_alloc` must be a function"},
        {"qvs_free of one parameter", "", with_exports(kAlloc + kCall + "(func (export \"qvs_free\") (param i32))"), "/",
         "export `qvs_free` has the wrong signature; expected `fn(i32, i32)`"},
        {"qvs_stats answering i32", "",
         with_exports(kRequired + "(func (export \"qvs_stats\") (result i32) (i32.const 0))"), "/",
         "optional export `qvs_stats` has the wrong signature; expected `fn() -> i64`"},
        {"qvs_init a global", "", with_exports(kRequired + "(global (export \"qvs_init\") i32 (i32.const 0))"), "/",
         "optional export `qvs_init` must be a function"},
        {"the four exports alone", "", with_exports(kRequired), "/", ""},
    };
    for (const Case& c : cases) {
        ExtensionPackage p = wasm_package(c.module, c.manifest_extra);
        const std::string error = construction_error(p, c.root);
        if (c.error.empty()) {
            EXPECT_EQ(error, "(built)") << c.what;
        } else {
            // Only the beginning is compared, since some cases end where the detail of the
            // compiler or the parser begins.
            EXPECT_TRUE(error.starts_with(kLead + c.error)) << c.what << ": " << error;
        }
    }
    ExtensionPackage no_bytes = wasm_package("");
    // A package without module bytes differs from one with an empty module: the entry point counts
    // as missing rather than malformed.
    no_bytes.module_bytes.reset();
    EXPECT_EQ(construction_error(no_bytes), kLead + "is missing WASM entry point `m.wasm`");
}

// Covers which constructor accepts which runtime mode, what goes into the key that instances are
// shared by, and the lookup tables filled from the bindings.
TEST(WasmRunnerConstruction, ModesKeysAndTables) {
    const ExtensionPackage local = wasm_package(minimal_module());
    const ExtensionPackage shared = wasm_package(minimal_module(), ",\"runtime\":{\"mode\":\"shared\"}");
    // Each constructor refuses the other's packages, so a shared package cannot end up with one
    // instance per thread by mistake.
    auto refused = wasm_runner_new_thread_local(0, "/", shared);
    EXPECT_EQ(refused ? "(built)" : refused.error(),
              kLead + "declares manifest.runtime.mode=shared and cannot run in the thread-local WASM runner");
    refused = wasm_runner_new_shared(0, "/", local);
    EXPECT_EQ(refused ? "(built)" : refused.error(),
              kLead + "does not declare manifest.runtime.mode=shared; cannot create a shared extension service");
    // The same two packages are accepted once each goes to the constructor of its mode, so the
    // mode alone caused the refusals.
    ASSERT_TRUE(wasm_runner_new_thread_local(0, "/", local));
    ASSERT_TRUE(wasm_runner_new_shared(0, "/", shared));

    ScratchDir dir;
    const ExtensionPackage reads = wasm_package(minimal_module(), ",\"permissions\":[\"fs_read\"]");
    // The two roots are spelled differently, with and without a trailing `/.`, and must still give
    // equal keys because the key holds the canonical path.
    auto a = runner_of(reads, 2, dir.path() + "/.");
    auto b = runner_of(reads, 2, dir.path());
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->instance_key == b->instance_key);  // two loads of one package
    // The serial tells apart two runners whose keys are equal.
    EXPECT_NE(a->serial, b->serial);
    EXPECT_NE(a->engine, b->engine);  // an engine each
    // The key takes the path with links resolved, while `project_root` below is only normalised in
    // its spelling. The two can differ when the temporary folder is reached through a link.
    EXPECT_EQ(a->instance_key.project_root, fs::canonical(dir.path()).string());
    EXPECT_EQ(a->instance_key.permissions, 1u);
    EXPECT_EQ(a->project_root, dir.path());
    // Leaving the root out of the key lets a package without file permissions have the same key
    // whatever project loads it.
    EXPECT_EQ(runner_of(local)->instance_key.project_root, "");  // no file permission, no root
    // Object types can be found by id and by name, and both tables must agree on type 7 being
    // `Thing`.
    EXPECT_EQ(a->object_types_by_id.at(7).name, "Thing");
    EXPECT_EQ(a->object_types_by_name.at("Thing").type_id, 7u);
    EXPECT_EQ(a->functions.at(2), "g");
    // Without a limit in the manifest the outgoing total falls back to the general maximum.
    EXPECT_EQ(a->outgoing.max_total_bytes, kMaxCallBytes);

    // One byte of the module more or less is another module.
    ModuleParts parts;
    parts.extra = "(data (i32.const 100) \"a\")";
    const std::string one = wasm_bytes(module_text(parts));
    parts.extra = "(data (i32.const 100) \"b\")";
    // Index, root and permission are the same for both runners, so the module hash is what
    // separates their keys.
    auto c = runner_of(wasm_package(one, ",\"permissions\":[\"fs_read\"]"), 2, dir.path());
    auto d = runner_of(wasm_package(wasm_bytes(module_text(parts)), ",\"permissions\":[\"fs_read\"]"), 2, dir.path());
    EXPECT_NE(c->module_hash, d->module_hash);
    EXPECT_FALSE(c->instance_key == d->instance_key);
}

// Brings up an instance without making a call, so an error comes from linking or from the
// lifecycle functions. The two bracketed texts cannot be mistaken for an error of the extension.
std::string instantiate_error(const ExtensionPackage& package, std::uint64_t index = 0) {
    auto runner = runner_of(package, index);
    if (!runner) return "(no runner)";
    auto instance = wasm_runner_instantiate(*runner);
    return instance ? "(instantiated)" : instance.error();
}

// `qvs_init` with this body; the configuration is at $ptr/$len.
std::string with_init(const std::string& body, ModuleParts parts = {}) {
    // The function is appended to `extra`, so whatever the caller already put there stays in the
    // module. `parts` is taken by value and the caller's own copy does not change.
    parts.extra += "(func (export \"qvs_init\") (param $ptr i32) (param $len i32) (result i64) " + body + ")";
    return wasm_bytes(module_text(parts));
}

// Goes through the ways an instance can fail to come up: an import that cannot be linked, then
// qvs_init with its configuration buffer, then qvs_set_module_id.
TEST(WasmInstantiation, Failures) {
    ModuleParts imports;
    imports.imports = "(import \"env\" \"now\" (func (result i32)))";
    EXPECT_EQ(instantiate_error(wasm_package(wasm_bytes(module_text(imports)))),
              kLead + "failed to instantiate WASM entry point `m.wasm`: unknown import `env.now`: only WASI preview 1 "
                      "functions are provided");
    // The name exists in WASI preview 1, but the function takes no parameter there. The import is
    // therefore found and refused for its type, and the wording after `import ` is left open.
    imports.imports = "(import \"wasi_snapshot_preview1\" \"sched_yield\" (func (param i32) (result i32)))";
    EXPECT_TRUE(instantiate_error(wasm_package(wasm_bytes(module_text(imports))))
                    .starts_with(kLead + "failed to instantiate WASM entry point `m.wasm`: import "))
        << instantiate_error(wasm_package(wasm_bytes(module_text(imports))));

    ModuleParts trapping_free;
    // With this body a failed qvs_init is followed by a second trap when the configuration buffer
    // is freed, which gives a message of two parts.
    trapping_free.free = "unreachable";
    // The stores are little-endian: 0x00020501 gives the bytes 01 05 02 00, then come two zero
    // bytes, and 0x6f6e gives `n` and `o`. That makes 8 bytes at 200, an error envelope with the
    // text `no`.
    const std::string error_envelope =
        "(i32.store (i32.const 200) (i32.const 0x00020501)) (i32.store16 (i32.const 204) (i32.const 0))"
        " (i32.store16 (i32.const 206) (i32.const 0x6f6e)) (call $packed (i32.const 200) (i32.const 8))";
    const std::string lifecycle = kLead + "lifecycle call `qvs_init` ";
    struct Case {
        std::string what, module, manifest_extra, error;
    };
    // A failed initialization names the first failure and appends the one from freeing after "; ",
    // so neither hides the other. The limit of 64 bytes appears twice: it stops a module that has
    // qvs_init, and it does no harm to one without, since no configuration is encoded then.
    const std::vector<Case> cases = {
        {"an error envelope", with_init(error_envelope), "", lifecycle + "returned an error: no"},
        {"no result buffer", with_init("(i64.const 0)"), "",
         lifecycle + "failed to decode its result: Truncated QvValueBinary data: need 1 bytes, 0 bytes remain"},
        {"a trap, in words that name the shared worker also here", with_init("unreachable"), "",
         kLead + "call `qvs_init` failed to initialize the shared worker: unreachable executed"},
        {"a trap, and the configuration freed after it", with_init("unreachable", trapping_free), "",
         kLead + "call `qvs_init` failed to initialize the shared worker: unreachable executed; " + kLead +
             "failed to free initialization configuration memory: unreachable executed"},
        {"no room for the configuration", with_init("(i64.const 0)", ModuleParts().with_alloc("(i32.const 0)")), "",
         kLead + "failed to allocate initialization configuration memory: `qvs_alloc` returned 0"},
        {"a configuration over max_args_bytes", with_init("(i64.const 0)"), ",\"limits\":{\"max_args_bytes\":64}",
         kLead + "failed to encode configuration for call `qvs_init`: QvValueBinary encoded size 68 exceeds the limit "
                 "of 64 bytes"},
        {"no qvs_init, no configuration", minimal_module(), ",\"limits\":{\"max_args_bytes\":64}", "(instantiated)"},
        {"a qvs_set_module_id that traps",
         wasm_bytes(module_text(ModuleParts().with_extra("(func (export \"qvs_set_module_id\") (param i64) unreachable)"))), "",
         kLead + "call `qvs_set_module_id` failed to initialize the module ID: unreachable executed"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(instantiate_error(wasm_package(c.module, c.manifest_extra)), c.error) << c.what;
}

// A module whose f answers what it kept: the module id, or the length of
// its configuration.
TEST(WasmInstantiation, TheModuleLearnsItsIdAndConfiguration) {
    // The id global starts at -1 and the length at 0, so a lifecycle call that was left out would
    // show in the answers. qvs_init keeps just the length, and it must still return a valid
    // envelope: 0x0100 stored at 300 gives the bytes 00 01, a null result.
    ModuleParts parts;
    parts.extra =
        "(global $id (mut i64) (i64.const -1)) (global $config (mut i32) (i32.const 0))"
        "(func (export \"qvs_set_module_id\") (param $v i64) (global.set $id (local.get $v)))"
        "(func (export \"qvs_init\") (param $ptr i32) (param $len i32) (result i64)"
        "  (global.set $config (local.get $len))"
        "  (i32.store16 (i32.const 300) (i32.const 0x0100)) (call $packed (i32.const 300) (i32.const 2)))";
    // `$id` means two things here: the local is the number of the called function, the global is
    // the module id. Function 1 answers the id, any other the configuration's length.
    parts.call = "(if (result i64) (i32.eq (local.get $id) (i32.const 1)) (then (call $int (global.get $id)))"
                 " (else (call $int (i64.extend_i32_u (global.get $config)))))";
    auto runner = runner_of(wasm_package(wasm_bytes(module_text(parts))), 3);
    ASSERT_TRUE(runner);
    // The runner was made with index 3, and that index is the id the module is told.
    EXPECT_EQ(value_to_string(wasm_runner_call(*runner, 1, "f", "int", {}).value()), "3");
    // The expected configuration is built by hand and only its encoded size is compared, so the
    // order of the entries does not matter but each name and the type of each value does.
    auto config = encode_value_binary(
        object_from_entries(
            {{"module_id", Value::integer(3)},
             {"module_name", Value::string("t")},
             {"runtime", object_from_entries({{"mode", Value::string("thread_local")},
                                              {"workers", Value::integer(1)},
                                              {"queue_limit", Value::integer(1024)},
                                              {"call_timeout_ms", Value::integer(30000)},
                                              {"idle_ttl_ms", Value::integer(300000)},
                                              {"max_objects", Value::integer(65536)},
                                              {"max_worker_objects", Value::integer(4096)},
                                              {"max_inflight_calls", Value::integer(64)}})}}),
        ValueBinaryLimits{});
    EXPECT_EQ(value_to_string(wasm_runner_call(*runner, 2, "g", "int", {}).value()), std::to_string(config->size()));
}

// The error text of one call of f on a fresh runner of the module, or its result.
std::string call_of(const std::string& module, const std::string& manifest_extra = "") {
    // Module and manifest text both come from the case, so a case can set a limit as well as a
    // faulty function. The error comes back whole, lead included.
    auto runner = runner_of(wasm_package(module, manifest_extra));
    if (!runner) return "(no runner)";
    auto r = wasm_runner_call(*runner, 1, "f", "int", {});
    return r ? value_to_string(r.value()) : r.error();
}

// Follows one call through its steps: allocate, copy the arguments, call, read the result, free
// the result and then the arguments.
TEST(WasmCalls, TheMemoryProtocolsFailures) {
    const std::string trap = "unreachable executed";
    struct Case {
        std::string what;
        ModuleParts parts;
        std::string manifest_extra, error;
    };
    // The bounds are checked as pointer plus length against one page of 65536 bytes. The empty
    // argument list takes 5 bytes, so 65534 + 5 = 65539 is too far, and so is 65530 + 10 = 65540
    // for a result. When both buffers fail to be freed, the result's failure is named first. A
    // length of 0 gets past the memory checks and fails in the decoder, which needs at least one
    // byte.
    const std::vector<Case> cases = {
        {"no room", ModuleParts().with_alloc("(i32.const 0)"), "", "failed to allocate argument memory: `qvs_alloc` returned 0"},
        {"qvs_alloc traps", ModuleParts().with_alloc("unreachable"), "", "failed to allocate argument memory: " + trap},
        {"room outside the memory", ModuleParts().with_alloc("(i32.const 65534)"), "",
         "argument memory is out of bounds: ptr=65534, len=5, memory=65536"},
        {"a trapped call frees its arguments, which traps too", ModuleParts().with_call("unreachable").with_free("unreachable"), "",
         "call `f` encountered a WASM trap: " + trap + "; " + kLead + "failed to free argument memory: " + trap},
        {"a freeing failure fails a call that returned", ModuleParts().with_call("(call $int (i64.const 1))").with_free("unreachable"),
         "", "failed to free result memory: " + trap + "; " + kLead + "failed to free argument memory: " + trap},
        {"a result outside the memory", ModuleParts().with_call("(call $packed (i32.const 65530) (i32.const 10))"), "",
         "result memory is out of bounds: ptr=65530, len=10, memory=65536"},
        {"a result over max_result_bytes", ModuleParts().with_call("(call $packed (i32.const 64) (i32.const 11))"),
         ",\"limits\":{\"max_result_bytes\":10}", "result memory length 11 exceeds the limit of 10"},
        {"a result of length 0", ModuleParts().with_call("(i64.const 0)"), "",
         "failed to decode the result of call `f`: Truncated QvValueBinary data: need 1 bytes, 0 bytes remain"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(call_of(wasm_bytes(module_text(c.parts)), c.manifest_extra), kLead + c.error) << c.what;
}

TEST(WasmCalls, BuffersAreFreedAndTheInstanceOutlivesFailures) {
    // The count of instances at the end belongs to the calling thread, so the test needs one that
    // has not cached an instance yet.
    std::thread([] {
        // Call 3 answers a result outside the memory, 4 traps, 5 has an
        // empty result; any other answers the count of frees so far.
        ModuleParts parts;
        // The counter is read before the current call's own buffers are freed, so an answer covers
        // the calls before it and not the call itself.
        parts.call =
            "(if (i32.eq (local.get $id) (i32.const 3)) (then (return (call $packed (i32.const 65530) (i32.const 10)))))"
            "(if (i32.eq (local.get $id) (i32.const 4)) (then unreachable))"
            "(if (i32.eq (local.get $id) (i32.const 5)) (then (return (i64.const 0))))"
            "(call $int (i64.extend_i32_u (global.get $frees)))";
        auto runner = runner_of(wasm_package(wasm_bytes(module_text(parts))));
        ASSERT_TRUE(runner);
        // Each call goes through the same runner and so reaches the same instance, whose counter
        // carries over from one to the next.
        const auto call = [&](std::uint32_t id) {
            auto r = wasm_runner_call(*runner, id, "f", "int", {});
            return r ? value_to_string(r.value()) : "error";
        };
        EXPECT_EQ(call(1), "0");
        EXPECT_EQ(call(1), "2");      // the argument and the result of the call before
        EXPECT_EQ(call(3), "error");  // its arguments and its result freed
        EXPECT_EQ(call(1), "6");
        EXPECT_EQ(call(4), "error");  // the trapped call's arguments freed
        EXPECT_EQ(call(5), "error");  // an empty result is not freed
        // The total adds up as 6, plus 2 for the last good call, plus 1 for the trapped call, plus
        // 1 for the call with the empty result.
        EXPECT_EQ(call(1), "10");
        EXPECT_EQ(wasm_instance_count(), 1u);  // failures leave the instance in place
    }).join();
}

// The bytes of a result envelope holding `value`.
ValueBinary envelope(const Value& value) {
    // The leading zero marks success; an envelope that begins with 1 carries an error instead.
    // `value` must fit the default limits, because the encoder's result is used without a check.
    ValueBinary bytes = {0x00};
    auto encoded = encode_value_binary(value, ValueBinaryLimits{});
    bytes.insert(bytes.end(), encoded->begin(), encoded->end());
    return bytes;
}

Value handle(std::uint64_t module, std::uint32_t type_id, const std::string& name) {
    // The object number is fixed at 1, as the result checks look at the module, the type id and
    // the name.
    return Value::extension_object(make_ref<ExtensionObjectHandle>(StringObject::make(name), module, type_id, 1));
}

TEST(WasmCalls, TheResultChecks) {
    // Index 4 is the module id that a returned handle has to carry. The bytes are decoded
    // directly, so no instance is needed and envelopes can be tried that the module would not
    // produce.
    auto runner = runner_of(wasm_package(minimal_module()), 4);
    ASSERT_TRUE(runner);
    const auto decoded = [&](const std::string& returns, const ValueBinary& bytes) {
        auto r = wasm_decode_call_result(*runner, "f", returns, bytes);
        return r ? value_to_string(r.value()) : r.error();
    };
    const std::string check = "WASM extension `t` call `f` ";
    // `object` lets an empty value through as well as an object, and the empty value prints as
    // nothing.
    EXPECT_EQ(decoded("object", envelope(Value::empty())), "");
    EXPECT_EQ(decoded("object", envelope(object_from_entries({{"a", Value::integer(1)}}))), "{\"a\":1}");
    // A float is not turned into an int even when it is whole, as 1.0 is.
    EXPECT_EQ(decoded("int", envelope(Value::number(1.0))),
              check + "returned the wrong value type: bindings require `int`, but got Float");
    // Empty and null are separate types, and one does not stand in for the other.
    EXPECT_EQ(decoded("empty", envelope(Value::null())),
              check + "returned the wrong value type: bindings require `empty`, but got Null");
    EXPECT_EQ(decoded("Thing", envelope(handle(4, 7, "Thing"))), "ext_object:Thing");
    EXPECT_EQ(decoded("Thing", envelope(Value::integer(1))),
              check + "must return an extension object handle for `Thing`, but got Int");
    // Type id and name are both right here, so the module id 5 against the runner's 4 is the
    // cause.
    EXPECT_EQ(decoded("Thing", envelope(handle(5, 7, "Thing"))), check + "returned an object handle from another module");
    // The name matches but id 8 is not the declared 7. The message prints names only, which is why
    // it shows `Thing` on both sides.
    EXPECT_EQ(decoded("Thing", envelope(handle(4, 8, "Thing"))),
              check + "returned the wrong object type: bindings require `Thing`, but got `Thing`");
    // The reverse case: the id is right and the name is not, so both have to match.
    EXPECT_EQ(decoded("Thing", envelope(handle(4, 7, "Other"))),
              check + "returned the wrong object type: bindings require `Thing`, but got `Other`");
    // A return type without a declaration fails whatever the value is, and the text speaks of the
    // extension rather than of the call's result.
    EXPECT_EQ(decoded("Ghost", envelope(Value::null())),
              kLead + "return type `Ghost` has no corresponding object declaration");
    // An error envelope is reported as the module's error, and the declared return type plays no
    // part.
    EXPECT_EQ(decoded("int", {0x01, 0x05, 0x02, 0, 0, 0, 'n', 'o'}), kLead + "call `f` returned an error: no");
    // After the status byte, 0x01 is a complete null, so one byte is left over and the result is
    // refused as a whole.
    EXPECT_EQ(decoded("int", {0x00, 0x01, 0xFF}),
              kLead + "failed to decode the result of call `f`: QvValueBinary contains 1 trailing bytes");
}

// A module whose every runner differs by `n`; f counts its own calls.
std::shared_ptr<const WasmRunner> counting_runner(int n) {
    ModuleParts parts;
    // The number in the data segment changes the module's bytes and with them its hash, so
    // different numbers get separate instances and equal numbers share one. The counter lives in
    // the instance and starts again at 0 if the instance is replaced.
    parts.extra = "(global $calls (mut i64) (i64.const 0)) (data (i32.const 100) \"" + std::to_string(n) + "\")";
    parts.call = "(global.set $calls (i64.add (global.get $calls) (i64.const 1))) (call $int (global.get $calls))";
    return runner_of(wasm_package(wasm_bytes(module_text(parts))));
}

// Fills the thread's cache to its bound of 32 and then goes one over, watching which instance is
// dropped and what becomes of a handle made by it.
TEST(WasmCalls, TheThreadKeeps32InstancesAndHandlesReachOnlyTheirOwn) {
    std::thread([] {
        auto things = runner_of(wasm_package(wasm_bytes(module_text(wasm_test::things_module()))));
        ASSERT_TRUE(things);
        auto made = wasm_runner_call(*things, 2, "g", "Thing", {});
        ASSERT_TRUE(made) << made.error();
        const Value thing = made.value();
        // `h` refers into `thing`, which has to stay alive as long as `h` is used.
        const ExtensionObjectHandle& h = thing.as_extension_object();
        // A handle that comes out of a call carries a generation, unlike one built by hand without
        // it.
        EXPECT_NE(h.generation, 0u);
        const auto poke = [&](const ExtensionObjectHandle& receiver) {
            // The object is passed as the first argument and again as the receiver.
            std::vector<Value> args = {thing};
            auto r = wasm_runner_call(*things, 20, "Thing.poke", "int", args, &receiver);
            return r ? value_to_string(r.value()) : r.error();
        };
        EXPECT_EQ(poke(h), "1");

        std::vector<std::shared_ptr<const WasmRunner>> runners;
        // Making a runner does not yet create an instance; that happens at its first call, as the
        // counts below show.
        for (int i = 0; i < 32; ++i) runners.push_back(counting_runner(i));
        const auto call = [](const WasmRunner& r) { return value_to_string(wasm_runner_call(r, 1, "f", "int", {}).value()); };
        EXPECT_EQ(call(*runners[0]), "1");
        EXPECT_EQ(call(*runners[0]), "2");
        // Stops at runner 30, so the cache holds the things' instance and 31 counters, exactly 32.
        for (int i = 1; i < 31; ++i) call(*runners[i]);
        EXPECT_EQ(wasm_instance_count(), 32u);
        // This poke makes the things' instance the one used last, and it is still the one to go
        // next. The oldest is therefore decided by when an instance was created, not by its last
        // use.
        EXPECT_EQ(poke(h), "1");
        call(*runners[31]);  // the 33rd: the oldest (the things' instance) goes
        EXPECT_EQ(wasm_instance_count(), 32u);
        // The handle is refused once its instance is gone; it is not passed to a new instance,
        // where object 1 could be something else.
        EXPECT_EQ(poke(h), "extension object `Thing` handle 1 is no longer valid");
        // Runner 0 was second oldest and kept its instance, so its count goes on from 2.
        EXPECT_EQ(call(*runners[0]), "3");
        // A load of the same package again shares the cached instance.
        EXPECT_EQ(call(*counting_runner(0)), "4");
    }).join();
}

// Checks how a path argument is resolved against the script's folder, held inside the project and
// rewritten relative to the project root.
TEST(WasmPathRoles, ArgumentsBecomePathsInsideTheProject) {
    ScratchDir dir;
    // The expected messages contain resolved paths, so the root must be free of links itself.
    const std::string root = fs::canonical(dir.path()).string();
    fs::create_directories(root + "/sub/deeper");
    std::ofstream(root + "/sub/file.txt") << "x";
    std::ofstream(root + "/top.txt") << "x";
    // Seen from `sub`, the target `../..` is the folder above the project root, so this link leads
    // outside.
    fs::create_symlink("../..", root + "/sub/up");
    const std::string absent = fs::path(root).filename().string() + "-absent";
    fs::create_symlink("file.txt", root + "/sub/alias");
    // Built by hand with a name and the two roots, which is enough because the path check needs
    // neither a module nor an instance.
    WasmRunner runner;
    runner.extension_name = "t";
    runner.project_root = root;
    runner.canonical_project_root = root;
    const auto param = [](BindingParamRole role) { return BindingParam{"p", BindingValueType::String, role}; };
    // The tested parameter comes second, after a plain one, so the position in the messages is 2
    // and the value to look at is at index 1.
    const auto confined = [&](BindingParamRole role, const Value& arg, const std::string& script_dir) {
        auto r = check_path_role_args(runner, "f", {param(BindingParamRole::Value), param(role)},
                                      {Value::integer(1), arg}, script_dir);
        return r ? value_to_string(r.value()[1]) : r.error();
    };
    const auto read = BindingParamRole::PathRead, write = BindingParamRole::PathWrite, folder = BindingParamRole::PathDir;
    // Messages come in two forms: faults in the value or the kind of file give just the name,
    // while failures to resolve or to stay inside give the position too.
    const std::string named = "WASM extension `t` call `f` parameter `p` ";
    const std::string placed = "WASM extension `t` call `f` parameter 2 (`p`) ";
    struct Case {
        BindingParamRole role;
        Value arg;
        std::string script_dir, result;
    };
    // A relative path starts at the script's folder, while `@` starts at the project root:
    // `file.txt` from `sub` becomes `sub/file.txt`, and `@/top.txt` from there becomes `top.txt`.
    // Links are resolved, so the alias comes back as its target. An output file need not exist,
    // but its parent must, and the parent is what gets resolved and held inside. That is why
    // `sub/up/new` is refused with the parent's path in the message. A byte that is not UTF-8 is
    // shown as the replacement character.
    const std::vector<Case> cases = {
        {read, Value::string("sub/file.txt"), root, "sub/file.txt"},
        {read, Value::string("file.txt"), root + "/sub", "sub/file.txt"},
        {read, Value::string("@/top.txt"), root + "/sub", "top.txt"},
        {read, Value::string("sub/alias"), root, "sub/file.txt"},
        {folder, Value::string("@"), root + "/sub", "."},
        {folder, Value::string(root + "/sub/deeper/.."), root, "sub"},
        {write, Value::string("new.txt"), root, "new.txt"},
        {write, Value::string("sub/deeper/new.txt"), root, "sub/deeper/new.txt"},
        {write, Value::string("sub/file.txt"), root, "sub/file.txt"},
        {read, Value::integer(3), root, named + "must be a string for the path_read role, but got Int"},
        {write, Value::string(""), root, named + "cannot be an empty path"},
        // (A name beside the temporary root that nothing else uses.)
        {read, Value::string("sub/up/" + absent), root,
         placed + "failed to resolve the read file path `" + root + "/sub/up/" + absent +
             "`: No such file or directory (os error 2)"},
        {folder, Value::string("sub/up"), root,
         placed + "path `" + fs::path(root).parent_path().string() + "` escapes project root `" + root + "`"},
        {folder, Value::string("../.."), root + "/sub",
         placed + "path `" + fs::path(root).parent_path().string() + "` escapes project root `" + root + "`"},
        {folder, Value::string("sub/file.txt"), root,
         named + "must point to a directory for the path_dir role: " + root + "/sub/file.txt"},
        {read, Value::string("sub"), root, named + "must point to a file for the path_read role: " + root + "/sub"},
        {write, Value::string("sub"), root, named + "cannot point to a directory for the path_write role: " + root + "/sub"},
        {write, Value::string("sub/a:b"), root, named + "has an invalid output filename: Path component `a:b` is unsafe"},
        {write, Value::string("sub/\xff"), root, named + "output filename is not UTF-8: " + root + "/sub/\xef\xbf\xbd"},
        {write, Value::string("sub/file.txt/new"), root,
         named + "failed to read metadata for output file `" + root + "/sub/file.txt/new`: Not a directory (os error 20)"},
        {write, Value::string("missing/new"), root,
         placed + "failed to resolve the output parent directory path `" + root +
             "/missing`: No such file or directory (os error 2)"},
        {write, Value::string("sub/up/new"), root,
         placed + "path `" + fs::path(root).parent_path().string() + "` escapes project root `" + root + "`"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(confined(c.role, c.arg, c.script_dir), c.result) << value_to_string(c.arg);

    // Without path roles the arguments pass untouched, whatever they are.
    auto plain = check_path_role_args(runner, "f", {param(BindingParamRole::Value)}, {Value::integer(5)}, root);
    EXPECT_EQ(value_to_string(plain.value()[0]), "5");
    // Without a project folder of its own the extension may name none.
    runner.canonical_project_root.reset();
    EXPECT_EQ(confined(read, Value::string("top.txt"), root),
              named + "uses the path_read role, but the extension declares no filesystem permission");

    // `strlen` stops at the first NUL, so the entry that starts with `n` gets one more byte: 3 + 1
    // = 4 takes in its embedded NUL. The other entries keep their plain length.
    for (const char* unsafe : {"", ".", "..", "a/b", "a\\b", "c:", "nul\0"})
        EXPECT_FALSE(check_path_component(std::string_view(unsafe, std::strlen(unsafe) + (unsafe[0] == 'n'))))
            << unsafe;
    // A space inside a name is allowed.
    EXPECT_TRUE(check_path_component("file name.txt"));
}

}  // namespace
}  // namespace qv
