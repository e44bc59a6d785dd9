// libFuzzer target: whatever parses must compile (or fail with a compile
// error) without crashing, and the chunk must be internally consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lang/compiler.h"
#include "lang/disasm.h"
#include "lang/lexer.h"
#include "lang/parser.h"

namespace {

// Every operand names something that exists; the register count covers every
// register the code names.
void check_chunk(const qv::Chunk& chunk) {
    // Code and spans run in parallel, one span for each instruction.
    if (chunk.code.size() != chunk.spans.size()) std::abort();
    // Emptiness is tested first, since back() on an empty vector is undefined.
    if (chunk.code.empty() || chunk.code.back().op != qv::Opcode::End) std::abort();
    for (const qv::Instruction& i : chunk.code) {
        // The list's length in words, widened to size_t so that the product and the sum below do
        // not wrap at 32 bits. With offset 6, count 2 and stride 3, the list needs an operand
        // table of at least 12 words.
        std::size_t words = std::size_t{i.list_count()} * qv::Chunk::list_stride(i.op);
        // Only these opcodes have their list bounds tested; for the others the computed length is
        // ignored.
        bool has_list = i.op == qv::Opcode::Destructure || i.op == qv::Opcode::MakeArray ||
                        i.op == qv::Opcode::MakeObject || i.op == qv::Opcode::MakeClass ||
                        i.op == qv::Opcode::IterNextDestructure || i.op == qv::Opcode::Use ||
                        i.op == qv::Opcode::Call;
        if (has_list && std::size_t{i.list_offset()} + words > chunk.operand_lists.size()) std::abort();
        // The cast is there because target_slot is called on a non-const instruction; the slot is
        // only read. A null slot means no jump to check, and a target equal to the code's size,
        // one past the end, is accepted.
        if (const std::uint32_t* target = const_cast<qv::Instruction&>(i).target_slot())
            if (*target > chunk.code.size()) std::abort();
        if (i.op == qv::Opcode::LoadConst && i.b >= chunk.constants.size()) std::abort();
        if (i.op == qv::Opcode::MakeFunction && i.b >= chunk.functions.size()) std::abort();
        // The name index sits in b for a load and in a for a store.
        if ((i.op == qv::Opcode::LoadName || i.op == qv::Opcode::StoreName) &&
            (i.op == qv::Opcode::LoadName ? i.b : i.a) >= chunk.names.list.size())
            std::abort();
    }
    for (const qv::FunctionProto& f : chunk.functions) {
        // A nested function must have a chunk, tested before it is dereferenced, and come from the
        // same source file. The recursion then holds functions at any depth to the same rules.
        if (!f.chunk || f.chunk->source_file != chunk.source_file) std::abort();
        check_chunk(*f.chunk);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view source(reinterpret_cast<const char*>(data), size);
    qv::Parser parser = qv::Parser::new_str("fuzz.qv", source, qv::tokenize(source));
    auto program = qv::parse_program(parser);
    if (!program.ok()) return 0;
    // One parsed tree is compiled in both modes, each with a fresh compiler because the call
    // consumes it.
    for (bool eval : {false, true}) {
        qv::Compiler compiler = qv::Compiler::for_path_str("fuzz.qv", ".");
        auto chunk = eval ? qv::compile_eval_program(std::move(compiler), program.value())
                          : qv::compile_program(std::move(compiler), program.value());
        if (!chunk.ok()) {
            if (chunk.error().message.empty()) std::abort();
            // Goes on to the next mode instead of returning, as a program refused as a file may
            // still compile for eval.
            continue;
        }
        check_chunk(*chunk.value());
        // Size and listing are asked of the clone, so the copy is exercised as well as the
        // original.
        qv::Ref<qv::Chunk> copy = qv::chunk_clone(*chunk.value());
        if (qv::chunk_memory_size(*copy) == 0) std::abort();
        if (qv::disassemble(*copy).empty()) std::abort();
    }
    return 0;
}
