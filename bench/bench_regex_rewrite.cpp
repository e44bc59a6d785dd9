// The regular-expression rewrite on patterns that once made it rescan the
// rest of the pattern per item: its time must grow with the pattern's length.
#include <benchmark/benchmark.h>

#include <string>

#include "lang/compiler.h"

namespace {

std::string repeated(const char* unit, std::int64_t n, const char* before = "", const char* after = "") {
    std::string out = before;
    for (std::int64_t i = 0; i < n; ++i) out += unit;
    return out + after;
}

// Bracket classes that each open "[:" without a closing ":]".
void BM_RewriteOpenPosixClasses(benchmark::State& state) {
    const std::string pattern = repeated("[[:a]", state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(qv::regex_pattern_for_engine(pattern));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RewriteOpenPosixClasses)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();

// One class of many "[:" items.
void BM_RewriteOneLongClass(benchmark::State& state) {
    const std::string pattern = repeated("[:a", state.range(0), "[", "\\d]");
    for (auto _ : state) benchmark::DoNotOptimize(qv::regex_pattern_for_engine(pattern));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RewriteOneLongClass)->RangeMultiplier(10)->Range(1000, 100000)->Complexity();

}  // namespace
