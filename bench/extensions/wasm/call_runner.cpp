// The runner's side of one WebAssembly extension call, without the
// interpreter: the arguments encoded, the module's memory allocated and
// written, qvs_call run, the result read, freed and decoded, as a script's
// call does it, timed over many calls; and the same call's parts alone.
//   qv_wasm_calls <calls.wasm> <manifest.json> <bindings.json> [calls]
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "extensions/codec/value_binary.h"
#include "extensions/package/package_reader.h"
#include "extensions/wasm/wasm_call.h"
#include "extensions/wasm/wasm_runner.h"
#include "extensions/wasm/wat_text.h"

namespace {

// Reads in binary mode so that module bytes come through unchanged. A file that cannot be opened
// gives an empty string, which is left to the parsing steps to judge.
std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The value of a result that must be one; else its failure ends the run.
template <class R>
auto must(R&& r) {
    if (!r) {
        // The runner's errors come in two shapes, a struct with a `text` member or a plain string.
        // The test is made at compile time, so the branch that would not compile for a type is
        // dropped.
        if constexpr (requires { r.error().text; }) std::fprintf(stderr, "%s\n", r.error().text.c_str());
        else std::fprintf(stderr, "%s\n", r.error().c_str());
        std::exit(1);
    }
    return std::move(r.value());
}

// Gives the mean over the whole loop, reading the clock only twice so that its cost does not weigh
// on calls this short. A million calls in 0.25 s come out as 250 ns. The body gets the index, to
// vary its arguments if it likes.
template <class Body>
double nanoseconds_per(long calls, Body&& body) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i) body(i);
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / static_cast<double>(calls);
}

// The same add with as little guest work as a module can do: one fixed
// argument buffer, nothing to free, the sum written in place.
constexpr const char* kLeanModule = R"wat((module
  (memory (export "memory") 1)
  (func (export "qvs_alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "qvs_free") (param i32 i32))
  (func (export "qvs_call") (param $id i32) (param $ptr i32) (param $len i32) (result i64)
    (i32.store16 (i32.const 64) (i32.const 0x0300))
    (i64.store (i32.const 66)
      (i64.add (i64.load (i32.add (local.get $ptr) (i32.const 6))) (i64.load (i32.add (local.get $ptr) (i32.const 15)))))
    (i64.const 274877906954))))wat";

// Turns the mean into a rate as well: 250 ns is 4000000 calls per second.
void row(const char* what, double ns) { std::printf("%-34s %10.0f ns %12.0f /s\n", what, ns, 1e9 / ns); }

}  // namespace

int main(int argc, char** argv) {
    using namespace qv;
    if (argc < 4) {
        std::fprintf(stderr, "usage: qv_wasm_calls <calls.wasm> <manifest.json> <bindings.json> [calls]\n");
        return 2;
    }
    const long calls = argc > 4 ? std::stol(argv[4]) : 1000000;
    ExtensionPackage package;
    package.path = "calls.qvs";
    // The manifest has to be parsed first, because validating the bindings needs it.
    auto manifest = parse_extension_manifest(read_file(argv[2]));
    // The comma operator prints the message and then yields 1 as the exit status.
    if (!manifest) return std::fprintf(stderr, "%s\n", manifest.error().c_str()), 1;
    package.manifest = manifest.value();
    auto bindings = validate_extension_bindings(read_file(argv[3]), package.manifest);
    if (!bindings) return std::fprintf(stderr, "%s\n", bindings.error().c_str()), 1;
    package.bindings = bindings.value();
    package.module_bytes = read_file(argv[1]);
    auto made = wasm_runner_new_thread_local(0, ".", package);
    if (!made) return std::fprintf(stderr, "%s\n", made.error().c_str()), 1;
    const WasmRunner& runner = *made.value();

    // Collects the results of the calls, so that they are used; the exit status at the end depends
    // on it.
    std::int64_t sum = 0;
    // The road a script's call takes, from plain values to a checked integer. The rows below time
    // its stages one by one.
    const auto add = [&](long i) {
        const Value args[2] = {Value::integer(i), Value::integer(1)};
        auto r = wasm_runner_call(runner, 1, "add", "int", args);
        sum += must(std::move(r)).as_int();
    };
    add(0);  // the instance is made on the first call
    row("add(i, 1): whole call", nanoseconds_per(calls, add));

    const Value small[2] = {Value::integer(7), Value::integer(1)};
    // Kept outside the timed loop because the invoke rows below, for both modules, send these same
    // bytes.
    ValueBinary encoded = must(wasm_encode_call_args(runner, "add", small));
    row("  encode the arguments", nanoseconds_per(calls, [&](long) { encoded = must(wasm_encode_call_args(runner, "add", small)); }));
    // An instance of its own, passed to each invoke directly, so the row leaves out whatever
    // wasm_runner_call does to find one.
    auto instance = wasm_runner_instantiate(runner);
    // Run once ahead of the timing; the variable then holds the latest result, which the decode
    // row reads again and again.
    ValueBinary result = must(wasm_invoke_call(**instance, runner, 1, "add", encoded));
    row("  alloc, write, call, read, free", nanoseconds_per(calls, [&](long) {
            result = must(wasm_invoke_call(**instance, runner, 1, "add", encoded));
        }));
    row("  decode and check the result", nanoseconds_per(calls, [&](long) {
            // Decodes the same bytes each time; with the `add` of calls.c they hold 7 + 1, so each
            // round adds 8 to the sum.
            sum += must(wasm_decode_call_result(runner, "add", "int", result)).as_int();
        }));

    auto lean_bytes = must(wasm::wat_to_wasm(kLeanModule));
    // A copy with only the module bytes replaced: manifest and bindings stay the same, so a
    // difference between the two whole-call rows comes from the guest code.
    ExtensionPackage lean = package;
    lean.module_bytes = std::string(lean_bytes.begin(), lean_bytes.end());
    auto lean_runner = wasm_runner_new_thread_local(0, ".", lean);
    if (!lean_runner) return std::fprintf(stderr, "%s\n", lean_runner.error().c_str()), 1;
    row("add(i, 1), lean module: whole call", nanoseconds_per(calls, [&](long i) {
            const Value args[2] = {Value::integer(i), Value::integer(1)};
            sum += must(wasm_runner_call(*lean_runner.value(), 1, "add", "int", args)).as_int();
        }));
    // The lean module needs its own instance too, as the earlier one runs the code of the first
    // module.
    auto lean_instance = wasm_runner_instantiate(*lean_runner.value());
    row("  alloc, write, call, read, free", nanoseconds_per(calls, [&](long) {
            result = must(wasm_invoke_call(**lean_instance, *lean_runner.value(), 1, "add", encoded));
        }));

    // Built once, outside the loop, so that filling 64 KiB is not counted in the echo's time.
    const Value data = Value::bytes(make_ref<BytesObject>(std::vector<std::uint8_t>(65536, 0x5a)));
    std::size_t moved = 0;
    // Each echo moves 64 KiB both ways, so a hundredth of the calls is enough, and at least one:
    // 1000000 becomes 10000.
    const long big_calls = std::max(1L, calls / 100);
    const double per_big = nanoseconds_per(big_calls, [&](long) {
        const Value args[1] = {data};
        auto r = wasm_runner_call(runner, 2, "echo_bytes", "bytes", args);
        // Adds up the lengths that came back, which shows that the echo returned data.
        moved += must(std::move(r)).as_bytes().data.size();
    });
    row("echo_bytes(64 KiB): whole call", per_big);
    // Bytes per nanosecond, scaled to seconds and then to MiB: a call of 65536 ns would be about
    // 954 MiB/s. The payload is counted once, as the same amount goes in and comes out.
    std::printf("%-34s %10.0f MiB/s each way\n", "", 65536.0 / per_big * 1e9 / 1048576.0);
    // The comparison becomes the exit status: 0 when both totals are nonzero, else 1.
    return sum == 0 || moved == 0;
}
