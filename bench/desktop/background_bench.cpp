// Times streamed HTTP requests and managed processes through their
// commands, with a sink that builds each page event's script as the window
// does (the script is not evaluated: no page runs here).
//   desktop_background_bench streams <url> <sequential> <concurrent>
//   desktop_background_bench processes <folder> <rounds>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <boost/json.hpp>

#include "app/commands/background_commands.h"
#include "app/commands/page_events.h"
#include "app/commands/workspaces.h"

using namespace qv;
using Clock = std::chrono::steady_clock;

namespace {

// Counts the streams that have ended, so that the benchmark can sleep until a given number is
// reached. Events may come from other threads while the main one waits, so the counters are
// touched only under `mutex_`.
class ScriptSink final : public PageEventSink {
public:
    void send(std::string_view, std::string_view name, std::string_view payload) override {
        // The script is built before the lock is taken, so streams that deliver at the same time
        // do not wait for each other's string work.
        const std::string script = page_event_script(name, payload);
        std::lock_guard lock(mutex_);
        bytes_ += script.size();
        // A plain text search stands in for parsing the payload. It needs JSON without spaces
        // around the colon; quotes inside a JSON string are escaped, so body text cannot match by
        // chance. Errors count as an end too, or a failed stream would leave `wait_finals` waiting
        // for good.
        if (payload.find("\"kind\":\"done\"") != std::string_view::npos ||
            payload.find("\"kind\":\"error\"") != std::string_view::npos) {
            if (payload.find("\"kind\":\"error\"") != std::string_view::npos)
                std::fprintf(stderr, "stream failed: %.*s\n", static_cast<int>(payload.size()), payload.data());
            ++finals_;
            changed_.notify_all();
        }
    }
    // `count` is a total over the sink's whole life, as `finals_` is never reset: after 5
    // sequential streams, a batch of 3 more has to wait for 8. Ends that came before the call are
    // counted, so none is missed.
    void wait_finals(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return finals_ >= count; });
    }
    std::size_t bytes() {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t finals_ = 0;
    std::size_t bytes_ = 0;
};

// Runs one command and returns its reply text. The reply is read as soon as `invoke` returns, and
// the responder writes to a local of this function, so it suits only commands that answer before
// `invoke` comes back. A failure is marked with a leading "!" and ends the program with status 1.
std::string call(CommandDispatcher& d, std::string_view name, const std::string& args) {
    std::string out;
    CommandResponder responder([&](bool ok, std::string text) { out = (ok ? "" : "!") + text; });
    d.invoke(name, boost::json::parse(args), "main", responder);
    if (!out.empty() && out.front() == '!') {
        std::fprintf(stderr, "%s: %s\n", std::string(name).c_str(), out.c_str());
        std::exit(1);
    }
    return out;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void streams(const std::string& url, int sequential, int concurrent) {
    ProductionState state;
    CommandDispatcher dispatcher;
    ScriptSink sink;
    const AppDataName name = []() -> Result<std::string> { return std::string("bench.streams"); };
    auto background = register_background_commands(dispatcher, state, sink, name);
    // The url is pasted into the JSON as it is, so it must not hold quotes or backslashes. The
    // number makes the request id: 0 gives "r0".
    const auto start = [&](int i) {
        call(dispatcher, "http_stream_start",
             R"({"options":{"request_id":"r)" + std::to_string(i) + R"(","url":")" + url + R"(","method":"GET"}})");
    };
    std::size_t finals = 0;
    auto began = Clock::now();
    for (int i = 0; i < sequential; ++i) {
        start(i);
        // Waiting for this stream's end before the next start keeps just one stream running at a
        // time.
        sink.wait_finals(++finals);
    }
    double took = seconds(Clock::now() - began);
    // The rate counts 4.0 MB for each stream, so it holds only for a url with a body of that size:
    // 10 streams in 2 seconds print 20.0 MB/s.
    std::printf("streams, %d sequential: %.0f ms, %.1f MB/s of body\n", sequential, took * 1000, sequential * 4.0 / took);
    began = Clock::now();
    // Ids start at 1000 to stay apart from those of the sequential part, which holds for up to
    // 1000 sequential streams.
    for (int i = 0; i < concurrent; ++i) start(1000 + i);
    finals += static_cast<std::size_t>(concurrent);
    sink.wait_finals(finals);
    took = seconds(Clock::now() - began);
    std::printf("streams, %d concurrent: %.0f ms, %.1f MB/s of body\n", concurrent, took * 1000, concurrent * 4.0 / took);
    background->exit_cleanup();
}

void processes(const std::string& folder, int rounds) {
    ProductionState state;
    CommandDispatcher dispatcher;
    ScriptSink sink;
    const AppDataName name = []() -> Result<std::string> { return std::string("bench.processes"); };
    auto background = register_background_commands(dispatcher, state, sink, name);
    // The process commands name their workspace by id, so the folder is opened first, outside the
    // timed part.
    const std::string ws = workspace_open(state, folder).value().workspace_id;
    const auto began = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        // The reply carries the process's id and identity, and the stop below has to send back
        // both, with the same task id. A sleep of 30 seconds outlasts a round, so the stop meets a
        // process that is still running.
        const auto p = boost::json::parse(call(dispatcher, "process_start",
                                               R"({"options":{"task_id":"bench","program":"sleep","args":["30"],)"
                                               R"("workspace_id":")" + ws + R"("}})"))
                           .as_object();
        call(dispatcher, "process_stop",
             R"({"processId":")" + std::string(p.at("id").as_string()) + R"(","taskId":"bench","identity":")" +
                 std::string(p.at("identity").as_string()) + "\"}");
    }
    // Taken before the cleanup, so that only the start and stop pairs are timed; one pair counts
    // as one in the rate.
    const double took = seconds(Clock::now() - began);
    std::printf("process start and stop: %.0f/s\n", rounds / took);
    background->exit_cleanup();
}

}  // namespace

int main(int argc, char** argv) {
    // Each mode needs its exact number of arguments; anything else prints the usage and returns 2.
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "streams" && argc == 5) {
        streams(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
        return 0;
    }
    if (what == "processes" && argc == 4) {
        processes(argv[2], std::atoi(argv[3]));
        return 0;
    }
    std::fprintf(stderr, "usage: %s streams <url> <sequential> <concurrent> | processes <folder> <rounds>\n", argv[0]);
    return 2;
}
