// Round trips of `qv_call` into a main-script function that returns its
// argument, one caller waiting for each answer (its page event going to a
// counting sink), then one caller keeping up to 64 calls in flight, beside
// the same function called from the script itself; then the latencies again
// while a 5 ms set_interval runs on the worker.
//   qv_call_bench <calls.qv> [calls]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "app/worker/qv_call.h"
#include "app/worker/vm_worker_start.h"
#include "host/modules.h"

namespace {

using Clock = std::chrono::steady_clock;

struct CountingSink : qv::PageEventSink {
    std::atomic<std::uint64_t> events{0};
    void send(std::string_view, std::string_view, std::string_view) override {
        events.fetch_add(1, std::memory_order_relaxed);
    }
};

// One caller: waits for each answer before the next call. The answer lets
// go of the lock before it wakes the caller (who would otherwise wake only to
// wait for the lock: two more sleeps and wake-ups a call than qv_call costs),
// so it holds the waiter until it is done with it.
struct Waiter {
    std::mutex mutex;
    std::condition_variable done;
    bool answered = false;
    bool ok = false;
};

bool call_and_wait(qv::AppState& state, const std::shared_ptr<CountingSink>& sink,
                   const std::shared_ptr<Waiter>& held, const char* name, boost::json::value args) {
    Waiter& waiter = *held;
    {
        std::lock_guard lock(waiter.mutex);
        waiter.answered = false;
    }
    qv::qv_call(state, sink, "main", name, std::move(args), [held](qv::VmReply reply) {
        {
            std::lock_guard lock(held->mutex);
            held->ok = reply.ok();
            held->answered = true;
        }
        held->done.notify_one();
    });
    std::unique_lock lock(waiter.mutex);
    waiter.done.wait(lock, [&] { return waiter.answered; });
    return waiter.ok;
}

double percentile(std::vector<double>& values, double p) {
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()));
    return values[index];
}

void report_latencies(const char* label, std::vector<double> micros, double seconds) {
    std::printf("%-28s %10.0f calls/s  p50 %7.2f us  p99 %7.2f us  max %8.2f us\n", label,
                micros.size() / seconds, percentile(micros, 0.50), percentile(micros, 0.99),
                percentile(micros, 1.0));
}

bool measure(qv::AppState& state, const std::shared_ptr<CountingSink>& sink, const char* label, int calls) {
    auto waiter = std::make_shared<Waiter>();
    std::vector<double> micros;
    micros.reserve(calls);
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        const auto before = Clock::now();
        boost::json::array args{i};
        if (!call_and_wait(state, sink, waiter, "same", std::move(args))) return false;
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    }
    report_latencies(label, std::move(micros), std::chrono::duration<double>(Clock::now() - start).count());
    return true;
}

// One caller that keeps up to `window` calls in flight, as a page whose
// calls answer asynchronously may: the worker then takes call after call
// without sleeping between them.
struct Flight {
    std::mutex mutex;
    std::condition_variable room;
    int in_flight = 0;
    int failed = 0;
};

bool measure_in_flight(qv::AppState& state, const std::shared_ptr<CountingSink>& sink, int calls, int window) {
    auto held = std::make_shared<Flight>();
    Flight& flight = *held;
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        {
            std::unique_lock lock(flight.mutex);
            flight.room.wait(lock, [&] { return flight.in_flight < window; });
            ++flight.in_flight;
        }
        qv::qv_call(state, sink, "main", "same", boost::json::array{i}, [held](qv::VmReply reply) {
            {
                std::lock_guard lock(held->mutex);
                --held->in_flight;
                held->failed += !reply.ok();
            }
            held->room.notify_one();
        });
    }
    std::unique_lock lock(flight.mutex);
    flight.room.wait(lock, [&] { return flight.in_flight == 0; });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-28s %10.0f calls/s  (%d in flight at most, %d failed)\n", "qv_call, calls in flight",
                calls / seconds, window, flight.failed);
    return flight.failed == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qv_call_bench <calls.qv> [calls]\n");
        return 2;
    }
    qv::start_host();
    const std::filesystem::path script = std::filesystem::canonical(argv[1]);
    const int calls = argc > 2 ? std::atoi(argv[2]) : 200000;
    std::stringstream text;
    text << std::ifstream(script).rdbuf();
    auto worker = qv::start_vm_worker(text.str(), script.generic_string(), script.parent_path().generic_string());
    if (!worker) {
        std::fprintf(stderr, "%s\n", worker.error().display_text().c_str());
        return 1;
    }
    qv::AppState state;
    qv::lock_app_state(state).value()->vm_worker = worker.value();
    auto sink = std::make_shared<CountingSink>();

    auto waiter = std::make_shared<Waiter>();
    call_and_wait(state, sink, waiter, "same", boost::json::array{0});  // warm-up
    if (!measure(state, sink, "qv_call round trip", calls)) return 1;
    if (!measure_in_flight(state, sink, calls, 64)) return 1;

    const auto plain_start = Clock::now();
    boost::json::array plain_args{calls};
    call_and_wait(state, sink, waiter, "plain_calls", std::move(plain_args));
    const double plain_seconds = std::chrono::duration<double>(Clock::now() - plain_start).count();
    std::printf("%-28s %10.0f calls/s  %.3f us per call\n", "script-to-script call", calls / plain_seconds,
                plain_seconds * 1e6 / calls);

    call_and_wait(state, sink, waiter, "start_interval", boost::json::array{});
    if (!measure(state, sink, "qv_call with 5 ms interval", calls)) return 1;
    std::printf("page events: %llu\n", static_cast<unsigned long long>(sink->events.load()));
    return 0;
}
