// Helpers of the desktop runtime tests: scratch folders, main scripts on a
// started worker, and calls that wait for their answer.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/state/vm_worker_handle.h"
#include "app/worker/vm_worker_start.h"

namespace qv::app_test {

namespace fs = std::filesystem;

// A folder of the test's own, removed afterwards.
struct ScratchFolder {
    fs::path path;
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "qv-app-test-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path write(const std::string& name, const std::string& text) const {
        fs::path file = path / name;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }
};

inline std::shared_ptr<VmWorkerHandle> start_worker(const ScratchFolder& folder, const std::string& script) {
    fs::path file = folder.write("main.qv", script);
    auto started = start_vm_worker(script, file.generic_string(), folder.path.generic_string());
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().display_text());
    return started.ok() ? started.value() : nullptr;
}

// Queues one call; the future gets its answer.
inline std::future<VmReply> queue_call(VmWorkerHandle& worker, const std::string& name, const std::string& args,
                                       SendStatus* status = nullptr) {
    auto answer = std::make_shared<std::promise<VmReply>>();
    std::future<VmReply> result = answer->get_future();
    VmCall call{VmReplySender([answer](VmReply reply) { answer->set_value(std::move(reply)); }), name,
                boost::json::parse(args)};
    auto locked = worker.sender.lock();
    const SendStatus sent = **locked ? (**locked)->try_send(call) : SendStatus::Closed;
    if (status) *status = sent;
    if (sent != SendStatus::Sent) call.reply.send(fail(std::string("not queued")));
    return result;
}

// The answer as a line: the JSON text, or "error: " and the text.
inline std::string reply_text(VmReply reply) {
    if (!reply) return "error: " + reply.error();
    return boost::json::serialize(reply.value());
}

inline std::string call_text(VmWorkerHandle& worker, const std::string& name, const std::string& args) {
    std::future<VmReply> answer = queue_call(worker, name, args);
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "no answer";
    return reply_text(answer.get());
}

// Main-script functions: `hold` marks that it runs, then keeps the worker
// until the test lets it go; `same` returns its argument.
inline constexpr const char* kHoldScript = R"(
fn hold(started, release) {
  fs(started).write("")
  while fs(release).is_file() == false { sleep(2) }
  return "released"
}
fn same(x) { return x }
)";

// The files a `hold` call goes by.
struct HeldCall {
    fs::path started;
    fs::path release;
    explicit HeldCall(const ScratchFolder& folder) : started(folder.path / "started"), release(folder.path / "release") {}
    std::string args() const {
        return boost::json::serialize(boost::json::array{started.generic_string().c_str(), release.generic_string().c_str()});
    }
    // True once the call runs.
    bool wait_started() const {
        for (int i = 0; i < 10000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return fs::exists(started);
    }
    void let_go() const { std::ofstream{release}; }
};

}  // namespace qv::app_test
