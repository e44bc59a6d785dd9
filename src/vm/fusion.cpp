// Finding the instruction groups of a chunk (see fusion.h).
#include "vm/fusion.h"

namespace qv {
namespace {

bool is_load(const Instruction& i) { return i.op == Opcode::LoadName || i.op == Opcode::LoadConst; }

bool load_in_bounds(const Chunk& chunk, const Instruction& i) {
    const std::uint32_t slots = chunk.register_count + 1;
    if (i.a >= slots) return false;
    return i.op == Opcode::LoadConst ? i.b < chunk.constants.size() : i.b < chunk.names.list.size();
}

}  // namespace

FusedCode fuse_chunk_code(const Chunk& chunk) {
    FusedCode fused;
    fused.code = chunk.code;
    for (Instruction& i : fused.code)
        if (static_cast<std::uint8_t>(i.op) >= kOpcodeCount) i.op = static_cast<Opcode>(kUnknownOpcode);
    const std::vector<Instruction>& code = chunk.code;
    const std::uint32_t slots = chunk.register_count + 1;
    std::size_t pc = 0;
    while (pc < code.size()) {
        // One or two loads, then the Binary.
        std::size_t loads = 0;
        while (loads < 2 && pc + loads < code.size() && is_load(code[pc + loads]) &&
               load_in_bounds(chunk, code[pc + loads]))
            ++loads;
        const std::size_t bin = pc + loads;
        if (loads == 0 || bin >= code.size() || code[bin].op != Opcode::Binary || code[bin].a >= slots ||
            code[bin].b >= slots || code[bin].c >= slots || fused.groups.size() >= UINT32_MAX) {
            ++pc;
            continue;
        }
        const Instruction& b = code[bin];
        FusedGroup group;
        group.loads = static_cast<std::uint8_t>(loads);
        std::size_t end = bin + 1;
        if (end < code.size()) {
            const Instruction& t = code[end];
            if (t.op == Opcode::StoreName && t.b == b.a && t.a < chunk.names.list.size()) {
                group.tail = FusedTail::Store;
                ++end;
                if (end < code.size() && code[end].op == Opcode::Discard && code[end].a == b.a) {
                    group.tail = FusedTail::StoreDiscard;
                    ++end;
                }
            } else if ((t.op == Opcode::JumpIfFalse || t.op == Opcode::JumpIfTrue) && t.a == b.a) {
                group.tail = t.op == Opcode::JumpIfFalse ? FusedTail::JumpIfFalse : FusedTail::JumpIfTrue;
                ++end;
            }
        }
        Instruction& head = fused.code[pc];
        head.op = static_cast<Opcode>(kFusedOpcode);
        head.a = static_cast<std::uint32_t>(fused.groups.size());
        fused.groups.push_back(group);
        pc = end;
    }
    return fused;
}

}  // namespace qv
