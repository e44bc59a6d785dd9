// Throughput and latency of calls of a shared WebAssembly extension: 1, 4
// and 16 caller threads against 1, 2 and 4 workers, each call taking the
// whole road (arguments encoded, queued, run on a worker, the result
// decoded). Two kinds of call: `add` (the guest adds two numbers) and
// `work` (the guest runs a loop of the given length first).
//   qv_shared_calls [calls per caller] [work iterations]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "extensions/descriptors/bindings.h"
#include "extensions/descriptors/manifest.h"
#include "extensions/package/package_reader.h"
#include "extensions/shared_service/shared_calls.h"
#include "extensions/wasm/wat_text.h"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

// The two integers are read at offsets 6 and 15, 9 bytes apart: 8 of payload and the tag of the
// next. The 10-byte result is written at address 64: two leading bytes, then the sum. The returned
// constant packs both as 64 * 2^32 + 10 = 274877906954. For id 2 the loop counts down a local
// copy, so the sum still uses the argument as sent; it tests after subtracting, so 20000 gives
// 20000 rounds and 0 still gives one. Each allocation returns address 1024, so an instance can
// hold the arguments of only one call at a time.
constexpr const char* kModule = R"wat((module
  (memory (export "memory") 1)
  (func (export "qvs_alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "qvs_free") (param i32 i32))
  (func (export "qvs_call") (param $id i32) (param $ptr i32) (param $len i32) (result i64) (local $n i64)
    (if (i32.eq (local.get $id) (i32.const 2)) (then
      (local.set $n (i64.load (i32.add (local.get $ptr) (i32.const 6))))
      (loop $again (local.set $n (i64.sub (local.get $n) (i64.const 1)))
        (br_if $again (i64.gt_s (local.get $n) (i64.const 0))))))
    (i32.store16 (i32.const 64) (i32.const 0x0300))
    (i64.store (i32.const 66)
      (i64.add (i64.load (i32.add (local.get $ptr) (i32.const 6))) (i64.load (i32.add (local.get $ptr) (i32.const 15)))))
    (i64.const 274877906954))))wat";

// The ids must match the module, which loops only for id 2, and the order matters too: main picks
// `add` as entry 0 and `work` as entry 1.
constexpr const char* kBindings =
    R"({"api_version":1,"functions":[)"
    R"({"name":"add","id":1,"params":[{"name":"a","type":"int"},{"name":"b","type":"int"}],"returns":"int"},)"
    R"({"name":"work","id":2,"params":[{"name":"n","type":"int"},{"name":"b","type":"int"}],"returns":"int"}]})";

// Takes the value out of a result, or prints the error and ends the process. Caller threads use it
// as well, so one failed call stops the whole run.
template <class R>
auto must(R&& r) {
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        std::exit(1);
    }
    return std::move(r.value());
}

// Builds the package in memory, with no file read here. The manifest comes first because the
// bindings are validated against it. Both limits are 4096, far above the 16 calls that the callers
// can have open at once.
ExtensionPackage package_with(std::uint32_t workers) {
    const std::string manifest =
        "{\"format\":\"qvs\",\"format_version\":1,\"name\":\"bench\",\"version\":\"1.0.0\",\"kind\":\"wasm\","
        "\"abi\":\"qvs-wasi-1\",\"qv_min_version\":\"1.0.0\",\"api_version\":1,\"entry\":\"m.wasm\","
        "\"bindings\":\"bindings.json\",\"runtime\":{\"mode\":\"shared\",\"workers\":" +
        std::to_string(workers) + ",\"queue_limit\":4096,\"max_inflight_calls\":4096}}";
    ExtensionPackage p;
    p.path = "bench.qvs";
    p.manifest = must(parse_extension_manifest(manifest));
    p.bindings = must(validate_extension_bindings(kBindings, p.manifest));
    auto bytes = must(wasm::wat_to_wasm(kModule));
    p.module_bytes = std::string(bytes.begin(), bytes.end());
    return p;
}

struct Figures {
    double calls_per_second;
    double p50_us;
    double p99_us;
};

Figures run(SharedExtensionService& service, const BindingFunction& f, int callers, long calls, long work) {
    // Sized before the threads start and not resized after, so each thread can keep a reference to
    // its own element and write there without a lock.
    std::vector<std::vector<double>> latencies(callers);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int c = 0; c < callers; ++c)
        threads.emplace_back([&, c] {
            std::vector<double>& mine = latencies[c];
            // Reserved up front so that the vector does not grow between calls.
            mine.reserve(calls);
            // The site points at the parameters of f instead of owning them, so f must outlive the
            // threads; the joins below see to that.
            const SharedCallSite site{f.id, f.name, &f.params, f.returns, "."};
            for (long i = 0; i < calls; ++i) {
                const auto t0 = Clock::now();
                // `add` passes work as 0 and so sends the changing i; `work` sends its loop length
                // each time.
                must(shared_call_function(service, site, {Value::integer(work ? work : i), Value::integer(1)}));
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        });
    // All callers must be done before the latencies are merged, since nothing else guards them.
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    // Picks from the sorted latencies by truncated index, held to the last one: of 80000, p50 is
    // entry 40000.
    const auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))]; };
    // The rate is all calls over the wall time of the run, so it grows with parallel work, while
    // the percentiles describe single calls.
    return {static_cast<double>(all.size()) / seconds, at(0.50), at(0.99)};
}

}  // namespace

int main(int argc, char** argv) {
    const long calls = argc > 1 ? std::atol(argv[1]) : 20000;
    const long work = argc > 2 ? std::atol(argv[2]) : 20000;
    std::printf("%u hardware threads; %ld calls per caller; work = %ld guest loop iterations\n",
                std::thread::hardware_concurrency(), calls, work);
    std::printf("%-5s %8s %8s %14s %10s %10s\n", "call", "workers", "callers", "calls/s", "p50 us", "p99 us");
    for (const char* name : {"add", "work"}) {
        for (std::uint32_t workers : {1u, 2u, 4u}) {
            // Each worker count gets its own package, runner and service, since the count is fixed
            // in the manifest. The service is declared last and so is destroyed first.
            ExtensionPackage package = package_with(workers);
            auto runner = must(wasm_runner_new_shared(0, ".", package));
            auto service = must(SharedExtensionService::start(runner));
            const BindingFunction& f = package.bindings.functions[name[0] == 'a' ? 0 : 1];
            // The three caller counts share one service, so the later rows meet workers that have
            // already run calls.
            for (int callers : {1, 4, 16}) {
                // A `work` call takes longer, so it gets a twentieth of the calls and at least
                // one: 20000 becomes 1000.
                const long n = name[0] == 'a' ? calls : std::max(1L, calls / 20);
                const Figures r = run(*service, f, callers, n, name[0] == 'a' ? 0 : work);
                std::printf("%-5s %8u %8d %14.0f %10.1f %10.1f\n", name, workers, callers, r.calls_per_second,
                            r.p50_us, r.p99_us);
            }
        }
    }
    return 0;
}
