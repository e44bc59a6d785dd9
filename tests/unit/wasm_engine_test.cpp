// The WebAssembly engine with modules written as text: compiling and the
// types it reports, linking only the WASI preview 1 functions, calls, traps,
// exits and stops that end the guest but never the host, and memory access.
#include <gtest/gtest.h>

#include <chrono>

#include "extensions/wasi/wasi_context.h"
#include "extensions/wasm/section_scan.h"
#include "extensions/wasm/wasm_engine.h"
#include "extensions/wasm/wat_text.h"
#include "wasm_test_support.h"

namespace qv {
namespace {

using namespace wasm_test;
using wasm::StopKind;
using wasm::Value;
using wasm::ValType;

// The start function sets the counter to 100, so the first call of count gives 101. spin never
// returns, while boom, deep and div0 trap in three ways: an unreachable instruction, endless
// recursion and a division by zero. The global is exported to test looking up something that is no
// function.
constexpr const char* kBasic = R"(
(module
  (memory (export "memory") 1)
  (global $counter (mut i32) (i32.const 0))
  (func (export "add") (param i32 i32) (result i32) local.get 0 local.get 1 i32.add)
  (func (export "wide") (param i64 f64) (result i64 f64) local.get 0 local.get 1)
  (func (export "spin") (loop br 0))
  (func (export "boom") unreachable)
  (func $deep (export "deep") call $deep)
  (func (export "div0") (result i32) i32.const 1 i32.const 0 i32.div_s)
  (func (export "count") (result i32)
    (global.set $counter (i32.add (global.get $counter) (i32.const 1)))
    global.get $counter)
  (func $start (global.set $counter (i32.const 100)))
  (start $start)
  (global (export "not_a_function") i32 (i32.const 0)))
)";

// hello builds an iovec at 0 that points at the five bytes at 16, and the written count goes to 8.
// sleep puts its subscription at 64: the clock id is at offset 16 and the timeout in nanoseconds
// at offset 24, hence 80 and 88. The tag and flags stay zero, which means a clock and a relative
// time. The event goes to 128 and the event count to 200.
constexpr const char* kWasi = R"(
(module
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32)))
  (import "wasi_snapshot_preview1" "poll_oneoff" (func $poll (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 16) "hello")
  (func (export "hello") (result i32)
    (i32.store (i32.const 0) (i32.const 16))
    (i32.store (i32.const 4) (i32.const 5))
    (call $fd_write (i32.const 1) (i32.const 0) (i32.const 1) (i32.const 8)))
  (func (export "exit") (param i32) (call $exit (local.get 0)) unreachable)
  ;; Waits ten seconds on the monotonic clock.
  (func (export "sleep") (result i32)
    (i32.store (i32.const 80) (i32.const 1))
    (i64.store (i32.const 88) (i64.const 10000000000))
    (call $poll (i32.const 64) (i32.const 128) (i32.const 1) (i32.const 200))))
)";

TEST(WasmEngine, CompilesAndDescribesExports) {
    auto module = compile_wat(kBasic);
    const wasm::ExportInfo* add = module->find_export("add");
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->kind, wasm::ExternKind::Func);
    EXPECT_EQ(wasm::signature_text(add->func), "fn(i32, i32) -> i32");
    // A function without results is written without an arrow, and several results are separated by
    // commas, as in the next check.
    EXPECT_EQ(wasm::signature_text(module->find_export("spin")->func), "fn()");
    EXPECT_EQ(wasm::signature_text(module->find_export("wide")->func), "fn(i64, f64) -> i64, f64");
    EXPECT_EQ(module->find_export("memory")->kind, wasm::ExternKind::Memory);
    EXPECT_EQ(module->find_export("not_a_function")->kind, wasm::ExternKind::Global);

    auto m64 = compile_wat(R"((module (memory (export "memory") i64 1)))");
    EXPECT_TRUE(m64->find_export("memory")->memory64);
    // A shared memory must declare a maximum, hence the second number.
    auto shared = compile_wat(R"((module (memory (export "memory") 1 2 shared)))");
    EXPECT_TRUE(shared->find_export("memory")->shared);
    EXPECT_FALSE(shared->find_export("memory")->memory64);

    // The magic bytes are right and the version is 2 instead of 1, so the error has to come from
    // the version check.
    const std::uint8_t garbage[] = {0, 'a', 's', 'm', 2, 0, 0, 0};
    auto bad = wasm::Module::compile(wasm::Engine::create(), garbage, sizeof garbage);
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().find("version"), std::string::npos) << bad.error();
    // Well-formed sections, code that does not validate.
    auto invalid = wasm::wat_to_wasm("(module (func (result i32) i64.const 1))");
    // The body leaves an i64 where an i32 is declared. Converting from text already refuses this,
    // so no module is ever compiled from it.
    ASSERT_FALSE(invalid.ok());
}

TEST(WasmEngine, CallsTrapsAndTheStartFunction) {
    auto instance = instantiate(compile_wat(kBasic));
    // With a type given, the lookup itself checks the signature; without one, as for "wide" below,
    // the export is taken with the type it has.
    auto add = instance->function("add", wasm::FuncType{{ValType::I32, ValType::I32}, {ValType::I32}});
    ASSERT_TRUE(add.ok()) << add.error();
    auto sum = instance->call(*add, {Value::i32(2), Value::i32(40)});
    ASSERT_TRUE(sum.ok()) << sum.error().message;
    EXPECT_EQ((*sum)[0].as_u32(), 42u);
    auto wide = instance->function("wide");
    // 1 << 40 does not fit in 32 bits, so a cut value would show. The float is passed and compared
    // as raw bits, those of 1.0, which avoids any rounding or conversion.
    auto pair = instance->call(*wide, {Value::i64(1ull << 40), Value{ValType::F64, 0x3ff0000000000000ull}});
    ASSERT_TRUE(pair.ok());
    EXPECT_EQ((*pair)[0].as_u64(), 1ull << 40);
    EXPECT_EQ((*pair)[1].bits, 0x3ff0000000000000ull);

    // The start function ran once, at instantiation.
    auto count = instance->function("count");
    EXPECT_EQ(instance->call(*count, {}).value()[0].as_u32(), 101u);

    // The counter stands at 101 after the call above. Each trap is followed by one call of count,
    // so the loop expects 102, 103 and 104; a new or reset instance would start again at 101.
    std::uint32_t expected = 101;
    for (const char* name : {"boom", "deep", "div0"}) {
        SCOPED_TRACE(name);
        auto r = instance->call(instance->function(name).value(), {});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, StopKind::Trap);
        EXPECT_FALSE(r.error().message.empty());
        // The instance stays usable, its state kept.
        EXPECT_EQ(instance->call(*count, {}).value()[0].as_u32(), ++expected);
    }

    // Too few arguments, then one of the wrong type: both come back as a failed result.
    EXPECT_FALSE(instance->call(*add, {Value::i32(1)}).ok());
    EXPECT_FALSE(instance->call(*add, {Value::i64(1), Value::i32(2)}).ok());
    // The export exists but has another signature, so the message names both types; a missing name
    // and an export of another kind have their own messages below.
    auto wrong = instance->function("add", wasm::FuncType{{ValType::I32}, {ValType::I32}});
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error(), "export `add` has type fn(i32, i32) -> i32, expected fn(i32) -> i32");
    EXPECT_EQ(instance->function("missing").error(), "missing export `missing`");
    EXPECT_EQ(instance->function("not_a_function").error(), "export `not_a_function` is not a function");
}

TEST(WasmEngine, OnlyWasiPreviewOneFunctionsAreLinked) {
    // The import has an ordinary function type, so it is the module name "env" that makes it
    // unknown.
    auto other = instantiate_error(compile_wat(R"((module (import "env" "f" (func))))"));
    EXPECT_EQ(other, "unknown import `env.f`: only WASI preview 1 functions are provided");
    auto unknown =
        instantiate_error(compile_wat(R"((module (import "wasi_snapshot_preview1" "no_such_call" (func))))"));
    EXPECT_EQ(unknown, "unknown import `wasi_snapshot_preview1.no_such_call`: only WASI preview 1 functions are provided");
    // The name is known and the type is not the host's. This is found when linking, before any
    // guest code could call it.
    auto typed = instantiate_error(compile_wat(
        R"((module (import "wasi_snapshot_preview1" "fd_write" (func (param i32) (result i32)))))"));
    EXPECT_EQ(typed, "import `wasi_snapshot_preview1.fd_write` has type fn(i32) -> i32, but the host function has "
                     "type fn(i32, i32, i32, i32) -> i32");
    // Here the module name is right but the import is a memory. Only part of the message is
    // pinned.
    auto memory = instantiate_error(compile_wat(R"((module (import "wasi_snapshot_preview1" "memory" (memory 1))))"));
    EXPECT_NE(memory.find("unknown import"), std::string::npos);
}

TEST(WasmEngine, WasiCallsExitsAndWaits) {
    auto module = compile_wat(kWasi);
    // The context is shared with the instance, which lets the test read the captured output while
    // the instance is still in use.
    std::shared_ptr<wasi::Context> ctx = capturing_context();
    auto instance = instantiate(module, ctx);
    auto hello = instance->call(instance->function("hello").value(), {});
    ASSERT_TRUE(hello.ok());
    // This is the value fd_write returned to the guest, where 0 means success.
    EXPECT_EQ((*hello)[0].as_u32(), 0u);
    EXPECT_EQ(ctx->captured_stdout(), "hello");

    // proc_exit ends the guest's run, not the host's.
    auto exit = instance->call(instance->function("exit").value(), {Value::i32(7)});
    ASSERT_FALSE(exit.ok());
    // In the guest an unreachable instruction follows the call of proc_exit. Had the call
    // returned, the kind would be Trap, so Exit also shows that it did not.
    EXPECT_EQ(exit.error().kind, StopKind::Exit);
    EXPECT_EQ(exit.error().exit_code, 7u);
    // Runs on the same instance, which an exit leaves usable.
    EXPECT_TRUE(instance->call(instance->function("hello").value(), {}).ok());

    // A guest waiting in poll_oneoff is stopped by the time limit too.
    instance->set_call_time_limit(std::chrono::milliseconds(50));
    const auto start = std::chrono::steady_clock::now();
    auto sleep = instance->call(instance->function("sleep").value(), {});
    ASSERT_FALSE(sleep.ok());
    EXPECT_EQ(sleep.error().kind, StopKind::Interrupted);
    // Five seconds is well above the 50 ms limit, to allow for a slow machine, and below the ten
    // seconds the guest asked for, so a full wait would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(WasmEngine, AnEndlessLoopStopsAtItsTimeLimit) {
    auto instance = instantiate(compile_wat(kBasic));
    // The guest loop makes no host call, so the limit has to interrupt running guest code, unlike
    // the wait in poll_oneoff above.
    instance->set_call_time_limit(std::chrono::milliseconds(30));
    const auto start = std::chrono::steady_clock::now();
    auto r = instance->call(instance->function("spin").value(), {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, StopKind::Interrupted);
    EXPECT_EQ(r.error().message, "the call ran past its time limit");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // And the next call starts with a fresh limit.
    instance->set_call_time_limit(std::nullopt);
    // nullopt takes the limit away. The interrupted instance itself is called again, so the
    // earlier stop must not carry over.
    EXPECT_TRUE(instance->call(instance->function("count").value(), {}).ok());
}

TEST(WasmEngine, MemoryAccessIsBoundsChecked) {
    auto instance = instantiate(compile_wat(kBasic));
    ASSERT_TRUE(instance->has_memory());
    EXPECT_EQ(instance->memory().size(), 65536u);
    const std::uint8_t bytes[] = {1, 2, 3, 4};
    // 65532 + 4 is 65536, the exact size of one page, so this is the last place where four bytes
    // fit. One byte further, below, fails.
    EXPECT_TRUE(instance->write_memory(65532, bytes, 4).ok());
    std::uint8_t back[4] = {};
    EXPECT_TRUE(instance->read_memory(65532, back, 4).ok());
    EXPECT_EQ(back[3], 4);
    auto past = instance->write_memory(65533, bytes, 4);
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error(), "out of bounds memory access: ptr=65533, len=4, memory=65536");
    // The highest 64-bit address plus one wraps to 0, so the sum of address and length cannot be
    // trusted as a bounds check by itself.
    EXPECT_FALSE(instance->read_memory(0xffffffffffffffffull, back, 1).ok());
    // An access of no bytes may start right at the end of memory.
    EXPECT_TRUE(instance->read_memory(65536, back, 0).ok());

    auto none = instantiate(compile_wat("(module)"));
    EXPECT_FALSE(none->has_memory());
    EXPECT_FALSE(none->read_memory(0, back, 1).ok());
}

TEST(WasmEngine, EachMemoryIsBoundedByTheEnginesLimit) {
    wasm::EngineConfig config;
    // Four pages of 65536 bytes, 262144 in all.
    config.memory_limit = 4 * wasm::kWasmPageBytes;
    const auto engine = wasm::Engine::create(config);
    // Takes the limits as text, so the same module can be built without a maximum ("1") or with
    // one of its own ("1 2").
    const auto grower = [&](const std::string& memory) {
        return instantiate(compile_wat("(module (memory (export \"memory\") " + memory +
                                           ") (func (export \"grow\") (param i32) (result i32)"
                                           " (memory.grow (local.get 0))))",
                                       engine));
    };
    auto instance = grower("1");
    ASSERT_TRUE(instance);
    // Holds `instance` by reference, so after the reassignment further down it calls the new
    // instance. The result is the old size in pages, read as signed so that a refusal shows as -1;
    // a stopped call gives its message instead.
    const auto call = [&](std::uint32_t pages) {
        auto r = instance->call(instance->function("grow").value(), {Value::i32(pages)});
        return r ? std::to_string(static_cast<std::int32_t>((*r)[0].as_u32())) : r.error().message;
    };
    // Grows from one page to three and returns the old size, 1.
    EXPECT_EQ(call(2), "1");
    // Three pages and two more would be 327680 bytes. Passing the engine's limit ends the call
    // with a message, where the guest would otherwise see -1.
    EXPECT_EQ(call(2), "memory.grow to 327680 bytes passes the limit of 262144 bytes on a module's memory");
    EXPECT_EQ(call(0x10000), "-1");  // past what any 32-bit memory holds
    EXPECT_EQ(call(1), "3");         // the instance goes on, its memory as it was
    // The growth just made brought the memory to exactly four pages, so the limit itself may be
    // reached.
    EXPECT_EQ(instance->memory().size(), 4 * wasm::kWasmPageBytes);
    instance = grower("1 2");
    ASSERT_TRUE(instance);
    // One page and two more make three: within the engine's four, but past the two the module
    // allows itself.
    EXPECT_EQ(call(2), "-1");  // the module's own maximum answers first
    EXPECT_EQ(call(1), "1");
    // The limit holds for the initial size as well, and the module is then not instantiated.
    EXPECT_EQ(instantiate_error(compile_wat("(module (memory 5))", engine)),
              "the module's memory starts at 327680 bytes, past the limit of 262144 bytes");
    // The default: 1 GiB.
    EXPECT_EQ(wasm::Engine::create()->memory_limit(), 1073741824u);
}

TEST(WasmEngine, ACompileErrorIsOneLine) {
    // Two functions whose bodies leave a value where their type has none.
    const std::string bad("\0asm\1\0\0\0\x01\x04\x01\x60\0\0\x03\x03\x02\0\0"
                          "\x0a\x0b\x02\x04\0\x41\0\x0b\x04\0\x41\0\x0b",
                          32);
    // The bytes are given directly because converting from text refuses invalid code by itself.
    // The string was built with an explicit length, as it contains zero bytes at which a C string
    // would end.
    auto module = wasm::Module::compile(wasm::Engine::create(), reinterpret_cast<const std::uint8_t*>(bad.data()),
                                        bad.size());
    ASSERT_FALSE(module.ok());
    EXPECT_EQ(module.error().find('\n'), std::string::npos) << module.error();
    // The errors of both functions are expected in one message, joined by "; " in place of line
    // breaks.
    EXPECT_NE(module.error().find("; "), std::string::npos) << module.error();
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A failed conversion is recorded and gives an empty vector, so the test goes on and its later
// checks fail as well instead of reading a missing value.
std::vector<std::uint8_t> binary_of(std::string_view wat) {
    auto bytes = wasm::wat_to_wasm(wat);
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? bytes.value() : std::vector<std::uint8_t>{};
}

// A component holding `inner` as a nested core module (section 1) or
// component (section 4), after a section of its own with id `own`.
std::vector<std::uint8_t> component_of(std::uint8_t section, const std::vector<std::uint8_t>& inner,
                                       std::uint8_t own = 0) {
    // Eight header bytes that mark a component and not a core module, then a section with id
    // `own`, a size of 1 and a single zero byte as content.
    std::vector<std::uint8_t> out = {0x00, 'a', 's', 'm', 0x0d, 0x00, 0x01, 0x00, own, 0x01, 0x00};
    out.push_back(section);
    std::uint32_t n = static_cast<std::uint32_t>(inner.size());
    // Writes the size as LEB128: seven bits a byte, lowest first, with the high bit set while more
    // follow. 300 becomes 0xac 0x02. The loop tests at its end so that a size of 0 still gives one
    // byte.
    do {
        std::uint8_t b = n & 0x7f;
        n >>= 7;
        out.push_back(b | (n ? 0x80 : 0));
    } while (n);
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
}

// A failed scan is recorded as a test failure and then reads as "no start", so a false from here
// means little without that record.
bool has_start(const std::vector<std::uint8_t>& bytes) {
    auto scan = wasm::scan_sections(bytes.data(), bytes.size());
    EXPECT_TRUE(scan.ok()) << (scan.ok() ? "" : scan.error());
    return scan.ok() && scan->has_start;
}

TEST(WasmSectionScan, FindsAStartSectionAnywhere) {
    const auto plain = binary_of("(module (func))");
    const auto started = binary_of("(module (func $s) (start $s))");
    EXPECT_FALSE(has_start(plain));
    EXPECT_TRUE(has_start(started));
    EXPECT_FALSE(has_start(component_of(1, plain)));
    EXPECT_TRUE(has_start(component_of(1, started)));
    // Two levels deep: a component inside a component, with the core module in the inner one. The
    // scan has to descend through both.
    EXPECT_TRUE(has_start(component_of(4, component_of(1, started))));
    // A component's own start section (9); a core module's section 9 is none.
    EXPECT_TRUE(has_start(component_of(1, plain, 9)));
    std::vector<std::uint8_t> core_nine = plain;
    core_nine.insert(core_nine.end(), {0x00, 0x01, 0x00});
    EXPECT_FALSE(has_start(core_nine));
}

TEST(WasmSectionScan, RefusesMalformedSections) {
    auto plain = binary_of("(module (func))");
    // Gives "ok" for input that was accepted, so a missing refusal shows as a readable mismatch.
    auto error_of = [](const std::vector<std::uint8_t>& bytes) {
        auto scan = wasm::scan_sections(bytes.data(), bytes.size());
        return scan.ok() ? std::string("ok") : scan.error();
    };
    EXPECT_EQ(error_of({'n', 'o', 'p', 'e', 1, 0, 0, 0}), "magic header not detected: bad magic number (at offset 0x0)");
    // The offset in the message is where the faulty field begins: the version follows the four
    // magic bytes.
    EXPECT_EQ(error_of({0, 'a', 's', 'm', 2, 0, 0, 0}), "unknown binary version: 2 (at offset 0x4)");
    auto truncated = plain;
    // With its last byte gone, the final section still states its old size and so reaches one byte
    // past the end. Nested in a component further down, the outer size is computed from the
    // shortened bytes, so the error must come from the inner module.
    truncated.pop_back();
    EXPECT_NE(error_of(truncated).find("section size extends past the end"), std::string::npos);
    auto endless_size = plain;
    // A 32-bit size takes at most five LEB128 bytes. All five here have the continuation bit set,
    // so the number does not end where it must.
    endless_size.insert(endless_size.end(), {0x01, 0xff, 0xff, 0xff, 0xff, 0xff});
    EXPECT_NE(error_of(endless_size).find("section size is too long"), std::string::npos);
    // A malformed module nested in a component.
    EXPECT_NE(error_of(component_of(1, truncated)).find("past the end"), std::string::npos);
}

}  // namespace
}  // namespace qv
