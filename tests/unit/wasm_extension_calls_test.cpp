// WebAssembly extensions called through a machine's extension manager: the
// checks of the object-method route and the machine's set of disposed
// handles.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "extension_test_support.h"
#include "vm/extension_manager.h"
#include "wasm_runner_test_support.h"

namespace qv {
namespace {

using test::Loaded;
using test::ScratchDir;
using wasm_test::ModuleParts;
using wasm_test::module_text;
using wasm_test::wasm_bytes;

// A project with the package t.qvs, whose g makes a new Thing each time.
class ThingsProject {
public:
    // Each project writes its own zip, so a test never meets a package left by another one.
    ThingsProject() {
        std::filesystem::create_directories(dir_ / "extensions");
        ModuleParts parts;
        parts.alloc = "(i32.const 4096)";  // one argument buffer at a time
        // The segment is the envelope that g returns, 14 + 17 = 31 bytes long. Its part from
        // offset 14 stays zero until a call fills in the number of the new object.
        parts.extra =
            "(global $made (mut i64) (i64.const 0))"
            "(data (i32.const 400) \"\\00\\09\\00\\00\\00\\00\\00\\00\\00\\00\\07\\00\\00\\00"
            "\\00\\00\\00\\00\\00\\00\\00\\00\\05\\00\\00\\00Thing\")";
        // Call 2 raises the counter before storing it at 400 + 14 = 414, so the first handle is 1
        // and the next is 2. Call 21 answers null from two bytes at 300, and any other id answers
        // 1.
        parts.call =
            "(if (i32.eq (local.get $id) (i32.const 2)) (then"
            "  (global.set $made (i64.add (global.get $made) (i64.const 1)))"
            "  (i64.store (i32.const 414) (global.get $made))"
            "  (return (call $packed (i32.const 400) (i32.const 31)))))"
            "(if (i32.eq (local.get $id) (i32.const 21)) (then"
            "  (i32.store16 (i32.const 300) (i32.const 0x0100)) (return (call $packed (i32.const 300) (i32.const 2)))))"
            "(call $int (i64.const 1))";
        const std::string failed = test::write_zip(dir_ / "extensions/t.qvs",
                                                   {{"bindings.json", wasm_test::kBindings},
                                                    {"m.wasm", wasm_bytes(module_text(parts))},
                                                    {"manifest.json", test::wasm_manifest("t")}});
        // An ASSERT macro returns from its function and does not compile in a constructor, so a
        // failed write is recorded here and the test still runs on.
        EXPECT_EQ(failed, "");
    }
    const std::string& root() const { return dir_.path(); }

private:
    ScratchDir dir_;
};

TEST(WasmExtensionCalls, AnyNumberOfHandlesCanBeDisposed) {
    // Instances are cached by thread, so on a new thread the module comes up afresh and its
    // handles count from 1.
    std::thread([] {
        ThingsProject p;
        Loaded l(p.root());
        const Value first = l.value_of("g");
        EXPECT_EQ(l.call_method(first, "poke"), "1");
        EXPECT_EQ(l.call_method(first, "dispose"), "null");
        // The module itself would answer 1 to any poke, so this refusal comes from the machine's
        // set of disposed handles.
        EXPECT_EQ(l.call_method(first, "poke"), "error: extension object `Thing` handle 1 has expired");
        EXPECT_EQ(l.call_method(first, "dispose"), "error: extension object `Thing` handle 1 has expired");
        // The loop makes and disposes handles 2 to 2 * kLimit, which is 8192, so the one made
        // after it is number 8193.
        for (std::size_t i = 1; i < 2 * DisposedHandles::kLimit; ++i)
            ASSERT_EQ(l.call_method(l.value_of("g"), "dispose"), "null") << i;
        const Value last = l.value_of("g");
        EXPECT_EQ(l.call_method(last, "dispose"), "null");
        EXPECT_EQ(l.call_method(last, "poke"), "error: extension object `Thing` handle 8193 has expired");
        EXPECT_EQ(l.call_method(first, "poke"), "1");  // forgotten long ago: the module answers
    }).join();
}

TEST(WasmExtensionCalls, TheMethodRouteChecksTheHandleAgainstTheBindings) {
    std::thread([] {
        ThingsProject p;
        Loaded l(p.root());
        const Value thing = l.value_of("g");
        const ExtensionObjectHandle& h = thing.as_extension_object();
        // The ids and the generation are copied unchanged, so the name is the one thing the
        // bindings can disagree with.
        const Value renamed = Value::extension_object(
            make_ref<ExtensionObjectHandle>(StringObject::make("Other"), h.module_id, h.type_id, h.object_id, h.generation));
        auto r = l.vm().extension_manager->call_method(l.vm(), renamed, "poke", {}, 0);
        EXPECT_EQ(r ? "(called)" : r.error().message,
                  "Extension `t` method `poke` received object type name `Other`, but type ID `7` should be `Thing`");
        EXPECT_EQ(l.call_method(thing, "poke", {Value::integer(1)}),
                  "error: extension call `poke` requires 0 arguments, received 1");
        // The two refusals above leave the extension usable.
        EXPECT_EQ(l.call("f"), "1");
    }).join();
}

}  // namespace
}  // namespace qv
