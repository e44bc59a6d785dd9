// Runs whatever compiles, with a small step budget (runs and jumps), so that
// the sanitizers see every instruction kind on arbitrary programs.
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/modules.h"
#include "lang/compiler.h"
#include "lang/lexer.h"
#include "lang/parser.h"
#include "vm/vm.h"

namespace {

constexpr std::uint64_t kStepBudget = 5000;

// Built-ins that wait or read the terminal would stall the fuzzer; globals
// of the same names shadow them.
constexpr std::string_view kShadowed[] = {"sleep", "pause", "task", "task_all", "task_race", "set_timeout",
                                          "set_interval", "echo"};

void run_one(std::string_view source) {
    qv::Parser parser = qv::Parser::new_str("fuzz.qv", source, qv::tokenize(source));
    auto program = parser.parse_program();
    if (!program) return;
    auto chunk = qv::compile_program(qv::Compiler::for_path_str("fuzz.qv", "."), program.value());
    if (!chunk) return;

    qv::Vm vm;
    vm.set_step_budget(kStepBudget);
    for (std::string_view name : kShadowed) vm.globals.emplace(std::string(name), qv::Value::empty());
    auto ran = vm.run_main(*chunk.value());
    if (!ran) (void)qv::format_vm_error(ran.error());
}

}  // namespace

// Scripts run on a thread with the script runner's large stack, as they do
// in the interpreter.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qv::start_host();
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
