// Runs whatever compiles, with a small step budget (runs and jumps), so that
// the sanitizers see every instruction kind on arbitrary programs, and with
// cycle collections every few records made. A program that uses nothing
// whose result varies from run to run is run a second time
// on the reference interpreter under the same budget, and both runs must
// print the same output and the same report (a budget spent at the same
// instruction included).
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/modules.h"
#include "lang/compiler.h"
#include "lang/cycle_collector.h"
#include "lang/lexer.h"
#include "lang/parser.h"
#include "vm/exec/reference.h"
#include "vm/vm.h"

namespace {

constexpr std::uint64_t kStepBudget = 5000;
constexpr std::uint32_t kCycleGrowth = 16;

// Built-ins that wait or read the terminal would stall the fuzzer; globals
// of the same names shadow them.
constexpr std::string_view kShadowed[] = {"sleep", "pause", "task", "task_all", "task_race", "set_timeout",
                                          "set_interval", "echo"};

// Names whose results differ between two runs of one program (random
// numbers, clocks, counters, the file system, peers); a program that mentions
// one is not compared.
constexpr std::string_view kVarying[] = {"rand", "date", "QV", "Math", "fs", "process", "net", "mysql",
                                         "reqwest", "device", "modbus", "crypto", "env", "cur_", "include",
                                         "ffi", "path", "md5", "url", "eval"};

struct Outcome {
    std::string output;
    std::string report;
};

qv::Ref<qv::Chunk> compile(std::string_view source) {
    qv::Parser parser = qv::Parser::new_str("fuzz.qv", source, qv::tokenize(source));
    auto program = parser.parse_program();
    if (!program) return {};
    auto chunk = qv::compile_program(qv::Compiler::for_path_str("fuzz.qv", "."), program.value());
    if (!chunk) return {};
    return std::move(chunk).value();
}

Outcome run_once(const qv::Chunk& chunk, bool reference) {
    qv::set_plain_code(reference);
    Outcome out;
    // The run ends with a collection, so that the cycles it made are freed
    // before the leak check looks.
    struct Collect {
        ~Collect() { qv::collect_cycles(); }
    } collect;
    qv::Vm vm;
    vm.set_step_budget(kStepBudget);
    for (std::string_view name : kShadowed) vm.globals.emplace(std::string(name), qv::Value::empty());
    auto ran = vm.run_main(chunk);
    if (!ran) out.report = qv::format_vm_error(ran.error());
    out.output = std::move(vm.output);
    qv::set_plain_code(false);
    return out;
}

bool comparable(std::string_view source) {
    for (std::string_view name : kVarying)
        if (source.find(name) != std::string_view::npos) return false;
    return true;
}

// Compiled once, run on both.
void run_one(std::string_view source) {
    const qv::Ref<qv::Chunk> chunk = compile(source);
    if (!chunk) return;
    Outcome runnable = run_once(*chunk, false);
    if (!comparable(source)) return;
    Outcome reference = run_once(*chunk, true);
    if (reference.output != runnable.output || reference.report != runnable.report) {
        std::fprintf(stderr, "the reference interpreter differs\n--- runnable output:\n%s\n--- runnable report:\n%s\n"
                     "--- reference output:\n%s\n--- reference report:\n%s\n",
                     runnable.output.c_str(), runnable.report.c_str(), reference.output.c_str(),
                     reference.report.c_str());
        std::abort();
    }
}

}  // namespace

// Scripts run on a thread with the script runner's large stack, as they do
// in the interpreter.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qv::start_host();
    // Collections start by themselves every few records, at whatever the
    // program is doing.
    qv::set_cycle_collection_growth(kCycleGrowth);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view source(reinterpret_cast<const char*>(data), size);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, std::size_t{256} << 20);
    pthread_t thread;
    auto entry = [](void* arg) -> void* {
        run_one(*static_cast<std::string_view*>(arg));
        return nullptr;
    };
    if (pthread_create(&thread, &attr, entry, &source) == 0) pthread_join(thread, nullptr);
    else run_one(source);
    pthread_attr_destroy(&attr);
    return 0;
}
