// Runs whatever compiles, with a small instruction budget, so that the
// sanitizers see every instruction kind on arbitrary programs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lang/compiler.h"
#include "lang/lexer.h"
#include "lang/parser.h"
#include "vm/vm.h"

namespace {

constexpr std::uint64_t kInstructionBudget = 20000;

// Built-ins that wait or read the terminal would stall the fuzzer; globals
// of the same names shadow them.
constexpr std::string_view kShadowed[] = {"sleep", "pause", "task", "task_all", "task_race", "set_timeout",
                                          "set_interval", "echo"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view source(reinterpret_cast<const char*>(data), size);
    qv::Parser parser = qv::Parser::new_str("fuzz.qv", source, qv::tokenize(source));
    auto program = parser.parse_program();
    if (!program) return 0;
    auto chunk = qv::compile_program(qv::Compiler::for_path_str("fuzz.qv", "."), program.value());
    if (!chunk) return 0;

    qv::Vm vm;
    vm.set_instruction_budget(kInstructionBudget);
    for (std::string_view name : kShadowed) vm.globals.emplace(std::string(name), qv::Value::empty());
    auto ran = vm.run_main(*chunk.value());
    if (!ran) (void)qv::format_vm_error(ran.error());
    return 0;
}
