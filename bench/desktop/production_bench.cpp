// Times the workspace write (1 KB and 1 MB files, replacing one file with
// the expected hash checked) and the data store (1,000 keys stored, then
// loaded), in operations per second, in the folder given.
//   desktop_production_bench <folder> <rounds>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/json.hpp>

#include "app/commands/data_store.h"
#include "app/commands/workspaces.h"
#include "libs/crypto/digests.h"

using namespace qv;
using Clock = std::chrono::steady_clock;

namespace {

// 100 operations in half a second give 200.
double per_second(int count, Clock::duration took) {
    return count / std::chrono::duration<double>(took).count();
}

void workspace_writes(ProductionState& state, const std::string& id, std::size_t size, int rounds) {
    const std::string content(size, 'w');
    // Every round writes the same content, so the file being replaced has this same hash each
    // time, and computing it once outside the timing is enough.
    const std::string sha = sha_hex(ShaKind::Sha256, content).value();
    // The first write passes no expected hash, since the file may be absent or hold something
    // else; after it the hash is known to match.
    if (!workspace_atomic_write(state, id, "bench.txt", content, std::nullopt)) std::exit(1);
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        // The write has to find the expected hash in the file it replaces, so the check is part of
        // the time. The first failure ends the program, as a rate over failed writes would mean
        // nothing.
        auto r = workspace_atomic_write(state, id, "bench.txt", content, sha);
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().c_str());
            std::exit(1);
        }
    }
    std::printf("workspace_atomic_write %zu bytes: %.0f/s\n", size, per_second(rounds, Clock::now() - start));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <folder> <rounds>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const int rounds = std::atoi(argv[2]);
    ProductionState state;
    auto opened = workspace_open(state, folder);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().c_str());
        return 1;
    }
    workspace_writes(state, opened->workspace_id, 1024, rounds);
    // The large file gets a tenth of the rounds but at least one: 200 gives 20, and 5 gives 1
    // where the division alone would give 0.
    workspace_writes(state, opened->workspace_id, 1024 * 1024, rounds / 10 > 0 ? rounds / 10 : 1);

    ::setenv("QV_APP_DATA_HOME", folder.c_str(), 1);
    // Storing and loading pass the same name, so the second loop looks where the first one wrote.
    const AppDataName name = []() -> Result<std::string> { return std::string("bench.data"); };
    const boost::json::value value = boost::json::parse(R"({"title":"note","tags":["a","b"],"count":42})");
    constexpr int kKeys = 1000;
    auto start = Clock::now();
    for (int i = 0; i < kKeys; ++i)
        if (!data_store(name, "key-" + std::to_string(i), value)) return 1;
    std::printf("data_store of %d keys: %.0f/s\n", kKeys, per_second(kKeys, Clock::now() - start));
    // The clock starts again for the loads, which ask for the very keys stored above and so depend
    // on that loop having finished.
    start = Clock::now();
    for (int i = 0; i < kKeys; ++i)
        if (!data_load(name, "key-" + std::to_string(i))) return 1;
    std::printf("data_load of %d keys: %.0f/s\n", kKeys, per_second(kKeys, Clock::now() - start));
    return 0;
}
