// Lateness of 1000 timers of 1 to 50 ms: how long after its due time each
// firing reaches the script thread. Reported as counters, in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "lang/compiler.h"
#include "lang/lexer.h"
#include "lang/parser.h"
#include "runtime/channel.h"
#include "runtime/timers.h"
#include "vm/vm.h"

namespace {

constexpr const char* kProgram = R"(
let seed = 12345
for 1000 {
  seed = (seed * 1103515245 + 12345) % 2147483648
  set_timeout(fn() {}, 1 + seed % 50)
}
)";

void BM_TimerLateness(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> late_ms;
    for (auto _ : state) {
        auto program = qv::Parser(qv::SourceName("<bench>"), kProgram, qv::tokenize(kProgram)).parse_program();
        auto chunk = qv::compile_program(qv::Compiler::for_path_str("<bench>", "."), *program);
        qv::Vm vm;
        if (!vm.run_main(*chunk.value())) state.SkipWithError("the program failed");
        // The event loop's own steps, with the due time read before each firing.
        auto channel = vm.events.timer_events;
        while (!vm.events.timer_table.empty()) {
            auto number = channel->recv();
            const Clock::time_point now = Clock::now();
            auto timer = vm.events.timer_table.find(*number);
            if (timer == vm.events.timer_table.end()) continue;
            late_ms.push_back(std::chrono::duration<double, std::milli>(now - *timer->second.next_due).count());
            qv::timer_fire(vm, *number);
        }
    }
    std::sort(late_ms.begin(), late_ms.end());
    auto at = [&](double q) { return late_ms[static_cast<std::size_t>(q * static_cast<double>(late_ms.size() - 1))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = late_ms.back();
}
BENCHMARK(BM_TimerLateness)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
