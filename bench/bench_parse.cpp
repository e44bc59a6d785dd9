// Front-end throughput: tokenize and parse a large generated script.
#include <benchmark/benchmark.h>

#include <string>

#include "lang/lexer.h"
#include "lang/parser.h"

namespace {

// A script of about `target` bytes mixing the common forms: functions,
// classes, loops, calls, member chains, literals and operators.
std::string generate_script(std::size_t target) {
    std::string out;
    // The loop tests the size only before a block, so the last block runs past `target`; the extra
    // 1024 bytes hold that overshoot without another allocation.
    out.reserve(target + 1024);
    for (int i = 0; out.size() < target; ++i) {
        // The block number goes into the function and class names, so block 7 declares `compute_7`
        // and `Point7` and no block redeclares another's.
        std::string n = std::to_string(i);
        out += "// block " + n + "\n";
        out += "fn compute_" + n + "(a, b = 2) {\n";
        out += "    let total = a * b + " + n + " - (a % 3) ** 2\n";
        out += "    for k, v in items { total += v.weight[k] ?? 0 }\n";
        out += "    for j in 0..10 step 2 { if j > a && !done { break } elseif j == b { continue } else { total -= 1 } }\n";
        // The doubled backslash leaves a backslash and an `n` in the script, so the lexer meets an
        // escape sequence and not a raw line break.
        out += "    return total > 100 ? \"big\\n\" : 'small'\n";
        out += "}\n";
        out += "class Point" + n + " {\n    pub x: 0\n    y: [1, 2, 3]\n    new(x) { this.x = x }\n"
               "    len() { return this.x * this.x }\n}\n";
        out += "p = Point" + n + "::new(" + n + ")\n";
        out += "m = {name: \"p" + n + "\", size: p.len(), f: x -> x + 1, re: /a+b/i}\n";
        out += "r = match m.size { 0 => \"none\", _ => { println `size ${m.size}` } }\n";
        out += "println compute_" + n + "(p.x, m.size).to_string().len()\n";
    }
    return out;
}

const std::string& script() {
    // Made on the first call and then shared, so both benchmarks read the same text of at least
    // 1,048,576 bytes; they fetch it before their loops, which keeps its making out of the times.
    static const std::string s = generate_script(1 << 20);
    return s;
}

void BM_Tokenize(benchmark::State& state) {
    const std::string& src = script();
    for (auto _ : state) {
        auto tokens = qv::tokenize(src);
        benchmark::DoNotOptimize(tokens.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(src.size()));
}
BENCHMARK(BM_Tokenize)->Unit(benchmark::kMillisecond);

void BM_TokenizeAndParse(benchmark::State& state) {
    const std::string& src = script();
    for (auto _ : state) {
        // Tokens are made again in each round, so this time covers both stages; taking off the
        // time of `BM_Tokenize` leaves roughly the parser's share.
        qv::Parser parser = qv::Parser::new_str("bench.qv", src, qv::tokenize(src));
        auto program = qv::parse_program(parser);
        if (!program) state.SkipWithError(program.error().message.c_str());
        benchmark::DoNotOptimize(program);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(src.size()));
}
BENCHMARK(BM_TokenizeAndParse)->Unit(benchmark::kMillisecond);

}  // namespace
