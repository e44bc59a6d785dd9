// Value copy, equality and number display: the per-instruction costs of the VM.
#include <benchmark/benchmark.h>

#include "lang/value.h"

namespace {

using qv::Value;

void BM_CopyInt(benchmark::State& state) {
    Value v = Value::integer(42);
    for (auto _ : state) {
        // The copy dies at the end of each round, so its destruction is timed with it; the integer
        // gives the base to compare `BM_CopyString` with.
        Value copy = v;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyInt);

void BM_CopyString(benchmark::State& state) {
    Value v = Value::string("a text long enough to live on the heap");
    for (auto _ : state) {
        Value copy = v;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyString);

void BM_StrictEqualInts(benchmark::State& state) {
    // Two separate values with equal content, so the comparison has to come out true by what they
    // hold.
    Value a = Value::integer(7), b = Value::integer(7);
    for (auto _ : state) benchmark::DoNotOptimize(qv::value_structural_equal(a, b));
}
BENCHMARK(BM_StrictEqualInts);

void BM_LooseEqualIntText(benchmark::State& state) {
    // The operands differ in type and the text has spaces around its digits, while the other
    // equality benchmarks compare like with like.
    Value a = Value::integer(12), b = Value::string(" 12 ");
    for (auto _ : state) benchmark::DoNotOptimize(qv::value_equals(a, b));
}
BENCHMARK(BM_LooseEqualIntText);

void BM_EqualStrings(benchmark::State& state) {
    // The texts are equal, so a comparison of their characters cannot stop early at a difference.
    Value a = Value::string("identifier_name"), b = Value::string("identifier_name");
    for (auto _ : state) benchmark::DoNotOptimize(qv::value_structural_equal(a, b));
}
BENCHMARK(BM_EqualStrings);

void BM_AddInts(benchmark::State& state) {
    Value a = Value::integer(1), b = Value::integer(2);
    for (auto _ : state) {
        auto r = qv::value_add(a, b);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_AddInts);

void BM_DisplayInt(benchmark::State& state) {
    // A sign and 13 digits, a number too large for 32 bits.
    Value v = Value::integer(-1234567890123);
    for (auto _ : state) benchmark::DoNotOptimize(qv::value_to_string(v));
}
BENCHMARK(BM_DisplayInt);

void BM_DisplayFloat(benchmark::State& state) {
    // The sum is not exactly 0.3: the shortest text that reads back as the same double is
    // 0.30000000000000004, with 17 significant digits.
    Value v = Value::number(0.1 + 0.2);
    for (auto _ : state) benchmark::DoNotOptimize(qv::value_to_string(v));
}
BENCHMARK(BM_DisplayFloat);

void BM_DisplayLargeFloat(benchmark::State& state) {
    // Few significant digits but a huge exponent: written out in full, this number would have 301
    // digits.
    Value v = Value::number(1.5e300);
    for (auto _ : state) benchmark::DoNotOptimize(qv::value_to_string(v));
}
BENCHMARK(BM_DisplayLargeFloat);

void BM_JsonArrayOfNumbers(benchmark::State& state) {
    std::vector<Value> items;
    // Odd indexes give integers and even ones floats (0.5, 1, 2.5, 3 and so on), so the array
    // holds 50 of each and both number forms are written. It is built before the loop and is not
    // timed.
    for (int i = 0; i < 100; ++i) items.push_back(i % 2 ? Value::integer(i) : Value::number(i + 0.5));
    Value arr = qv::value_array_from(std::move(items));
    for (auto _ : state) benchmark::DoNotOptimize(qv::value_to_json(arr));
}
BENCHMARK(BM_JsonArrayOfNumbers);

}  // namespace
