// URL parser throughput over the inputs of the conformance data (each with
// its base, when it has one), and over one typical absolute URL.
#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "libs/url/url_parser.h"

namespace {

using Case = std::pair<std::string, std::optional<qv::UrlRecord>>;

// The file is read and the bases are parsed once, on the first call, so the timed loop pays only
// for parsing the inputs against ready records.
const std::vector<Case>& conformance_inputs() {
    static const std::vector<Case> cases = [] {
        std::vector<Case> out;
        const auto path = std::filesystem::path(__FILE__).parent_path() / "../tests/data/url/urltestdata.json";
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const boost::json::value doc = boost::json::parse(text.str());
        for (const boost::json::value& entry : doc.as_array()) {
            // The conformance data mixes plain strings, used as remarks, with the test objects;
            // only the objects are cases.
            if (!entry.is_object()) continue;
            const boost::json::object& test = entry.as_object();
            std::optional<qv::UrlRecord> base;
            if (test.at("base").is_string()) {
                auto parsed = qv::url_parse(std::string(test.at("base").as_string()));
                // A base that does not parse leaves nothing to resolve the input against, so the
                // case is dropped; a null base keeps the case, with an empty optional.
                if (!parsed) continue;
                base = std::move(parsed).value();
            }
            out.emplace_back(std::string(test.at("input").as_string()), std::move(base));
        }
        return out;
    }();
    return cases;
}

void BM_ParseConformanceInputs(benchmark::State& state) {
    const auto& cases = conformance_inputs();
    if (cases.empty()) {
        state.SkipWithError("tests/data/url/urltestdata.json not found");
        return;
    }
    for (auto _ : state) {
        for (const auto& [input, base] : cases) {
            // Results are not checked: the data holds invalid URLs on purpose, and the cost of
            // rejecting them belongs to the figure.
            auto url = qv::url_parse(input, base ? &*base : nullptr);
            benchmark::DoNotOptimize(url);
        }
    }
    // One item is one input, not one pass over the list, so the rate reads as URLs per second.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(cases.size()));
}
BENCHMARK(BM_ParseConformanceInputs);

void BM_ParseAndSerializeTypicalUrl(benchmark::State& state) {
    // The path has a dot segment to resolve: `/v1/items/42/../43` becomes `/v1/items/43`. User,
    // port, query and fragment are present too.
    const std::string input = "https://user@api.example.com:8443/v1/items/42/../43?sort=name&page=2#details";
    for (auto _ : state) {
        auto url = qv::url_parse(input);
        benchmark::DoNotOptimize(url->href());
    }
}
BENCHMARK(BM_ParseAndSerializeTypicalUrl);

}  // namespace
