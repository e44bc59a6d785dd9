// QvValueBinary encoding and decoding of a nested value of about 1 MiB,
// against Boost.JSON serialising and parsing the same value. Each reports
// the bytes of its own format per second (the two texts differ in size;
// the counter `values` is the number of values in the tree per second).
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "extensions/codec/value_binary.h"

namespace {

using qv::Value;

// Wraps the call so that the entries in record stay short.
Value text(std::string_view s) { return Value::string(s); }
Value array_of(std::vector<Value> items) { return Value::array(qv::make_ref<qv::ArrayObject>(std::move(items))); }

// One record: strings, numbers, booleans, a small array and a nested object.
Value record(std::int64_t i) {
    // The fields cover each kind that to_json has a case for. Several depend on i, so the records
    // differ: record 3 has score 4.25, active true, x 21 and y -3.
    return qv::object_from_entries({
        {"id", Value::integer(i)},
        {"name", text("record number " + std::to_string(i) + " of the set")},
        {"score", Value::number(static_cast<double>(i) * 1.25 + 0.5)},
        {"active", Value::boolean(i % 3 == 0)},
        {"tags", array_of({text("alpha"), text("beta"), text("gamma"), Value::null()})},
        {"point", qv::object_from_entries({{"x", Value::integer(i * 7)},
                                           {"y", Value::integer(-i)},
                                           {"label", text("p" + std::to_string(i))}})},
    });
}

constexpr std::int64_t kValuesPerRecord = 14;  // the record, its 6 fields, 4 tags and 3 point fields

// One tree in each form the benchmarks need. Everything is derived from `value`, so the two
// formats carry the same data and no benchmark has to convert anything inside its timed loop.
struct Sample {
    Value value;
    std::int64_t values = 0;
    qv::ValueBinary encoded;
    std::vector<std::uint8_t> envelope;  // a call result holding the value
    boost::json::value json;
    std::string json_text;
};

// Copies the tree recursively, depth first. A kind without a case of its own becomes null; record
// makes none of those, so nothing is lost here.
boost::json::value to_json(const Value& v) {
    switch (v.kind()) {
        case qv::ValueKind::Null: return nullptr;
        case qv::ValueKind::Bool: return v.as_bool();
        case qv::ValueKind::Int: return v.as_int();
        case qv::ValueKind::Float: return v.as_float();
        case qv::ValueKind::String: return boost::json::string(v.text());
        case qv::ValueKind::Array: {
            boost::json::array a;
            for (const Value& item : v.as_array().items) a.push_back(to_json(item));
            return a;
        }
        case qv::ValueKind::Object: {
            boost::json::object o;
            // Assigning through the key keeps one member per name, so `values` counts the same
            // tree in both formats.
            for (const auto& entry : v.as_object().map.entries()) o[entry.key->view()] = to_json(entry.value);
            return o;
        }
        default: return nullptr;
    }
}

const Sample& sample() {
    // A function-local static is built once, by the first caller. Each benchmark calls sample()
    // ahead of its loop, so the building is not timed.
    static const Sample s = [] {
        Sample out;
        std::vector<Value> records;
        std::size_t size = 0;
        // size stays 0 until a batch of 256 records has been measured, so the record count is a
        // multiple of 256 and the result ends up at or somewhat above 1 MiB.
        for (std::int64_t i = 0; size < (1u << 20); ++i) {
            records.push_back(record(i));
            // Encoding the whole array is the only measure of its size used here; doing it once
            // per batch keeps the setup short.
            if (i % 256 == 255) size = qv::encode_value_binary(array_of(records), {}).value().size();
        }
        // Must come before the move below, which takes the records away. The 1 is the outer array:
        // 256 records would give 1 + 14 * 256 = 3585 values.
        out.values = 1 + kValuesPerRecord * static_cast<std::int64_t>(records.size());
        out.value = array_of(std::move(records));
        out.encoded = qv::encode_value_binary(out.value, {}).value();
        // A call result has a zero byte in front of its encoded value, as the guest modules of the
        // call benchmarks write it, so the envelope is one byte longer than `encoded`.
        out.envelope.push_back(0x00);
        out.envelope.insert(out.envelope.end(), out.encoded.begin(), out.encoded.end());
        out.json = to_json(out.value);
        out.json_text = boost::json::serialize(out.json);
        return out;
    }();
    return s;
}

void report(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    // This flag makes the library multiply the count by the iterations and divide by the time,
    // giving values per second; the plain `bytes` counter below is shown as it is.
    state.counters["values"] =
        benchmark::Counter(static_cast<double>(sample().values), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_ValueBinaryEncode(benchmark::State& state) {
    const Sample& s = sample();
    for (auto _ : state) {
        // The result lives for one iteration, so freeing it is part of the time, here as in the
        // other three benchmarks.
        auto out = qv::encode_value_binary(s.value, {});
        benchmark::DoNotOptimize(out);
    }
    report(state, s.encoded.size());
}
BENCHMARK(BM_ValueBinaryEncode)->Unit(benchmark::kMillisecond);

void BM_ValueBinaryDecode(benchmark::State& state) {
    const Sample& s = sample();
    for (auto _ : state) {
        // Decodes from the envelope rather than from `encoded`, so the figure includes the
        // handling of the leading byte.
        auto out = qv::decode_call_result(s.envelope, {});
        benchmark::DoNotOptimize(out);
    }
    report(state, s.envelope.size());
}
BENCHMARK(BM_ValueBinaryDecode)->Unit(benchmark::kMillisecond);

void BM_BoostJsonSerialize(benchmark::State& state) {
    const Sample& s = sample();
    for (auto _ : state) {
        std::string out = boost::json::serialize(s.json);
        benchmark::DoNotOptimize(out);
    }
    report(state, s.json_text.size());
}
BENCHMARK(BM_BoostJsonSerialize)->Unit(benchmark::kMillisecond);

void BM_BoostJsonParse(benchmark::State& state) {
    const Sample& s = sample();
    for (auto _ : state) {
        boost::json::value out = boost::json::parse(s.json_text);
        benchmark::DoNotOptimize(out);
    }
    report(state, s.json_text.size());
}
BENCHMARK(BM_BoostJsonParse)->Unit(benchmark::kMillisecond);

}  // namespace
