// Runs the WASI preview 1 conformance cases of tests/data/wasi through our
// engine and WASI host, the way the suite's own runner does: each case's
// folder is copied to a fresh temporary folder, its .json gives the
// arguments, environment and preopened folder ("root", preopened as "/"),
// and its exit code, and its standard output and error where the .json
// gives them, must match.
//
//   qv_wasi_conformance <tests folder> [-v] [name filter]
//
// Prints passed/total per suite and every case that did not pass. A case
// listed in kLeftCases with its reason may fail; any other failure, or a
// listed case that passes, fails the run.
#include <boost/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "extensions/wasi/wasi_context.h"
#include "extensions/wasm/wasm_engine.h"

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Cases that do not pass, each with the reason.
const std::map<std::string, std::string> kLeftCases = {};

// A case that runs longer is stopped and fails: a bound on the whole run.
constexpr auto kCaseTimeLimit = std::chrono::seconds(30);

// One module to run. Its name, such as `c/foo` for `foo.wasm` in suite `c`, is what the sorting,
// the filter and the kLeftCases lookup go by.
struct Case {
    std::string suite;
    fs::path wasm;
    std::string name() const { return suite + "/" + wasm.stem().string(); }
};

// Starts out as failed, so a slot that was not filled cannot count as a pass.
struct Outcome {
    bool passed = false;
    std::string why;
};

// A file that cannot be opened reads as an empty string, without an exception.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The copy must be writable whatever the source's modes.
void make_writable(const fs::path& root) {
    // The root comes first, as the walk below needs to read and enter it. Each folder inside is
    // likewise opened up before the iterator descends, which happens at the next step. Adding bits
    // leaves the existing ones alone.
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add);
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // Changing permissions follows a link, so this could otherwise alter a file outside the
        // copy.
        if (e.is_symlink()) continue;
        fs::permissions(e.path(), e.is_directory() ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::add);
    }
}

// The case's folder without the other cases' modules and without the
// artifacts of earlier runs (*.cleanup).
void copy_case_folder(const Case& c, const fs::path& to) {
    const fs::path from = c.wasm.parent_path();
    for (const auto& e : fs::directory_iterator(from)) {
        const fs::path name = e.path().filename();
        // Folders are copied whole, since a preopened one may be among them, and links inside them
        // stay links. Of the plain files only this case's module and its .json are taken.
        if (e.is_directory()) {
            fs::copy(e.path(), to / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        } else if (name == c.wasm.filename() || name.string() == c.wasm.stem().string() + ".json") {
            fs::copy(e.path(), to / name);
        }
    }
    make_writable(to);
    // The paths are gathered first because removing entries during a recursive walk would disturb
    // the iterator. `remove_all` takes files and folders alike and accepts a path that already
    // went with its parent.
    std::vector<fs::path> leftovers;
    for (const auto& e : fs::recursive_directory_iterator(to))
        if (e.path().extension() == ".cleanup") leftovers.push_back(e.path());
    for (const fs::path& p : leftovers) fs::remove_all(p);
}

std::string excerpt(const std::string& text) {
    constexpr std::size_t kMax = 600;
    return text.size() <= kMax ? text : text.substr(0, kMax) + "...";
}

// Runs one case from start to verdict. Expected kinds of failure come back as an Outcome with a
// reason, while exceptions from JSON or the file system pass through to the worker in `main`,
// which records them.
Outcome run_case(const Case& c, bool verbose) {
    // Without a .json the object stays empty: no extra arguments, environment or folders, an
    // expected exit code of 0, and output that is not compared.
    json::object spec;
    const fs::path spec_path = fs::path(c.wasm).replace_extension(".json");
    if (fs::exists(spec_path)) spec = json::parse(read_file(spec_path)).as_object();

    // `mkdtemp` writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/qv-wasi-case-XXXXXX";
    if (!::mkdtemp(pattern)) return {false, "cannot make a temporary folder"};
    const fs::path work(pattern);
    // Removes the folder on every way out, exceptions included. It is declared before the context
    // and the instance, so they are destroyed first and the folder goes last. The `error_code`
    // form keeps a failed removal from throwing out of the destructor.
    struct Cleanup {
        fs::path p;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } cleanup{work};
    copy_case_folder(c, work);

    qv::wasi::Config config;
    // By convention the first argument is the program's own name; those from the .json follow it.
    config.args.push_back(c.wasm.filename().string());
    if (auto* args = spec.if_contains("args"))
        for (const auto& a : args->as_array()) config.args.emplace_back(a.as_string());
    if (auto* env = spec.if_contains("env"))
        for (const auto& [k, v] : env->as_object()) config.env.push_back(std::string(k) + "=" + std::string(v.as_string()));
    if (auto* root = spec.if_contains("root"); root && root->is_string())
        config.preopens.push_back({(work / std::string(root->as_string())).string(), "/"});
    // These folders appear to the guest under the same relative name that the .json gives, while
    // `root` appears as "/".
    if (auto* dirs = spec.if_contains("dirs"))
        for (const auto& d : dirs->as_array())
            config.preopens.push_back({(work / std::string(d.as_string())).string(), std::string(d.as_string())});
    // Captured output can be compared afterwards, and cases running side by side do not mix theirs
    // on the terminal.
    config.stdout_mode = qv::wasi::OutputMode::Capture;
    config.stderr_mode = qv::wasi::OutputMode::Capture;

    const std::string bytes = read_file(c.wasm);
    auto module = qv::wasm::Module::compile(qv::wasm::Engine::create(),
                                            reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (!module) return {false, "compile: " + module.error()};
    auto context = qv::wasi::Context::create(std::move(config));
    if (!context) return {false, "preopen: " + context.error()};
    // Ownership is shared because the output is read from the context here after the call, while
    // the instance is given it as well.
    std::shared_ptr<qv::wasi::Context> wasi(std::move(context.value()));
    auto instance = qv::wasm::Instance::instantiate(module.value(), wasi);
    if (!instance) return {false, "instantiate: " + instance.error()};
    auto start = (*instance)->function("_start", qv::wasm::FuncType{});
    if (!start) return {false, start.error()};
    (*instance)->set_call_time_limit(kCaseTimeLimit);

    std::int64_t exit_code = 0;
    auto result = (*instance)->call(*start, {});
    if (!result) {
        // A guest that exits by itself also arrives as a stopped call, so this kind is a normal
        // end that carries the exit code. Other kinds fail the case at once, whatever code was
        // expected. A plain return from `_start` leaves the code at 0.
        if (result.error().kind != qv::wasm::StopKind::Exit)
            return {false, result.error().message + "\nstderr: " + excerpt(wasi->captured_stderr())};
        exit_code = result.error().exit_code;
    }
    const std::string& out = wasi->captured_stdout();
    const std::string& err = wasi->captured_stderr();
    if (verbose) std::cout << "--- " << c.name() << " stdout:\n" << out << "--- stderr:\n" << err;
    const std::int64_t want_code = spec.contains("exit_code") ? spec.at("exit_code").to_number<std::int64_t>() : 0;
    if (exit_code != want_code)
        return {false, "exit code " + std::to_string(exit_code) + ", expected " + std::to_string(want_code) +
                           "\nstderr: " + excerpt(err)};
    // Compared byte for byte, so a missing final newline is a failure. Only the actual output is
    // shortened in the message.
    if (auto* want = spec.if_contains("stdout"); want && out != want->as_string())
        return {false, "stdout <" + excerpt(out) + ">, expected <" + std::string(want->as_string()) + ">"};
    if (auto* want = spec.if_contains("stderr"); want && err != want->as_string())
        return {false, "stderr <" + excerpt(err) + ">, expected <" + std::string(want->as_string()) + ">"};
    return {true, ""};
}

}  // namespace

// Exit codes: 2 for wrong usage, 1 for a missing suite folder or an unexpected result, 0
// otherwise.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: qv_wasi_conformance <tests folder> [-v] [name filter]\n";
        return 2;
    }
    const fs::path root = argv[1];
    bool verbose = false;
    std::string filter;
    for (int i = 2; i < argc; ++i) {
        // Any argument other than -v is taken as the filter, and a later one replaces an earlier
        // one.
        if (std::string(argv[i]) == "-v") verbose = true;
        else filter = argv[i];
    }
    std::vector<Case> cases;
    const std::vector<std::string> suites = {"c", "rust", "assemblyscript"};
    for (const std::string& suite : suites) {
        const fs::path dir = root / suite / "testsuite" / "wasm32-wasip1";
        // Stops the run, as skipping an absent suite would let an incomplete set of tests look
        // like a success.
        if (!fs::is_directory(dir)) {
            std::cerr << "missing suite folder " << dir << "\n";
            return 1;
        }
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".wasm") cases.push_back({suite, e.path()});
    }
    // Directory order is unspecified; sorting gives the report the same order on each run.
    std::sort(cases.begin(), cases.end(), [](const Case& a, const Case& b) { return a.name() < b.name(); });
    if (!filter.empty())
        cases.erase(std::remove_if(cases.begin(), cases.end(),
                                   [&](const Case& c) { return c.name().find(filter) == std::string::npos; }),
                    cases.end());

    // Sized before the threads start and not resized after, so workers can write to their own
    // slots without a lock.
    std::vector<Outcome> outcomes(cases.size());
    std::atomic<std::size_t> next{0};
    // `hardware_concurrency` may return 0 when the number is unknown; the outer `max` still gives
    // one worker.
    const unsigned workers = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w)
        pool.emplace_back([&] {
            // The atomic increment hands each index to one worker. A worker stops when it draws an
            // index past the end.
            for (std::size_t i; (i = next++) < cases.size();) {
                // An exception leaving a thread's function would terminate the whole program, so
                // it becomes this case's failure.
                try {
                    outcomes[i] = run_case(cases[i], verbose);
                } catch (const std::exception& e) {
                    outcomes[i] = {false, std::string("driver: ") + e.what()};
                }
            }
        });
    // The outcomes may be read only after all workers have been joined.
    for (auto& t : pool) t.join();

    bool as_expected = true;
    std::map<std::string, std::pair<int, int>> per_suite;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Outcome& o = outcomes[i];
        auto& [passed, total] = per_suite[c.suite];
        ++total;
        const auto left = kLeftCases.find(c.name());
        if (o.passed) {
            ++passed;
            // An unexpected pass fails the run too, which keeps the list from holding entries that
            // no longer apply.
            if (left != kLeftCases.end()) {
                std::cout << "PASSES BUT LISTED AS LEFT: " << c.name() << "\n";
                as_expected = false;
            }
        } else if (left != kLeftCases.end()) {
            std::cout << "left: " << c.name() << " (" << left->second << ")\n";
        } else {
            std::cout << "FAILED: " << c.name() << ": " << o.why << "\n";
            as_expected = false;
        }
    }
    // A suite whose cases were all filtered out has no entry in the map, so it prints no line.
    for (const std::string& suite : suites)
        if (per_suite.count(suite))
            std::cout << suite << ": " << per_suite[suite].first << "/" << per_suite[suite].second << " passed\n";
    return as_expected ? 0 : 1;
}
