// Cost of one call of `include_once` for a file already included, and of
// `include` of a 2,000-line file found in the compiled-file cache (its run
// included), with and without the fingerprint check of a recently modified
// file; and the cache lookup alone.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "vm/compile_cache.h"
#include "vm/vm.h"

namespace {

namespace fs = std::filesystem;

struct Files {
    fs::path dir;
    std::string module, big, recent;

    Files() {
        std::string pattern = (fs::temp_directory_path() / "qv_bench_includes_XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        module = write("module.qv", "fn helper(x) { return x + 1 }\n", kLongAgo);
        std::string text;
        for (int i = 0; i < 2000; ++i) text += "let v" + std::to_string(i) + " = " + std::to_string(i) + " * 2 + 1\n";
        big = write("big.qv", text, kLongAgo);
        // A time stamp in the future keeps the file in the fingerprint window.
        recent = write("recent.qv", text, std::time(nullptr) + 86400);
    }
    ~Files() { fs::remove_all(dir); }

    static constexpr std::time_t kLongAgo = 1'000'000'000;

    std::string write(const std::string& name, const std::string& text, std::time_t modified) {
        const std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << text;
        const timespec times[2] = {{0, UTIME_OMIT}, {modified, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        return path;
    }
};

const Files& files() {
    static const Files f;
    return f;
}

void include_call(benchmark::State& state, const std::string& path, bool once) {
    qv::Vm vm;
    std::vector<qv::Value> args{qv::Value::string(path)};
    if (!qv::include_file(vm, args, 0, once)) state.SkipWithError("include failed");
    for (auto _ : state) {
        std::vector<qv::Value> call_args{qv::Value::string(path)};
        auto r = qv::include_file(vm, call_args, 0, once);
        benchmark::DoNotOptimize(r);
    }
}

void BM_IncludeOnceAlreadyLoaded(benchmark::State& state) { include_call(state, files().module, true); }
BENCHMARK(BM_IncludeOnceAlreadyLoaded);

void BM_Include2000LinesCacheHit(benchmark::State& state) { include_call(state, files().big, false); }
BENCHMARK(BM_Include2000LinesCacheHit);

void BM_Include2000LinesFingerprinted(benchmark::State& state) { include_call(state, files().recent, false); }
BENCHMARK(BM_Include2000LinesFingerprinted);

void BM_CompileFileCachedHit(benchmark::State& state) {
    const std::string& path = files().big;
    if (!qv::compile_file_cached(path, true)) state.SkipWithError("compile failed");
    for (auto _ : state) {
        auto chunk = qv::compile_file_cached(path, true);
        benchmark::DoNotOptimize(chunk);
    }
}
BENCHMARK(BM_CompileFileCachedHit);

}  // namespace
