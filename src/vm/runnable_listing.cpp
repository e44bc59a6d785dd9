/*
 * Lists fused code as text, one line per instruction, each led by its index. Opcode ranges steer
 * the work: compiled kinds go to the disassembler, runnable kinds have their row's operand string
 * walked item by item, and higher numbers are shown raw. Names come from the compiled chunk or,
 * when registers were renamed, from a shallow copy carrying the fused code's own numbering, so the
 * caller's chunk stays unchanged.
 */
#include "vm/runnable_listing.h"

#include <string_view>

#include "lang/disasm.h"

namespace qv {

namespace {

// Slot 1 naming i gives n1(i); a slot past the end of the name list gives a question mark for the
// name.
void append_name(std::string& out, const Chunk& chunk, std::uint32_t slot) {
    out += 'n' + std::to_string(slot) + '(';
    out += slot < chunk.names.list.size() ? chunk.names.list[slot] : std::string("?");
    out += ')';
}

std::uint32_t field_value(const Instruction& i, char field) {
    switch (field) {
        case 'a': return i.a;
        case 'b': return i.b;
        case 'c': return i.c;
        case 'd': return i.d;
        case 'x': return i.x;
        default: return i.flags;
    }
}

// One `field.name:code` operand of a runnable kind's row.
// Variables read from the register file lie `register_slots` beyond the
// registers.
void append_operand(std::string& out, const Chunk& chunk, const Instruction& i, std::string_view item,
                    std::uint32_t register_slots) {
    // In a.lhs:q the dot is at 1 and the colon at 5, so the label is the 3 characters from 2, lhs.
    // A code character must follow the colon.
    const std::size_t dot = item.find('.'), colon = item.find(':');
    if (dot == std::string_view::npos || colon == std::string_view::npos || colon < dot) {
        out += " ?";
        return;
    }
    const char field = item.front();
    const std::uint32_t v = field_value(i, field);
    out += ' ';
    out += item.substr(dot + 1, colon - dot - 1);
    out += '=';
    char code = item[colon + 1];
    std::uint32_t shown = v;
    // The flags decide whether a q operand is written as r, n or k. With register_slots 10, a
    // variable field of 12 lying in the register file is name slot 2.
    if (code == 'q') {
        const LocalOperand kind = local_operand_kind(field, i.flags);
        code = kind == LocalOperand::Register ? 'r' : kind == LocalOperand::Variable ? 'n' : 'k';
        // A variable read from the register file: by its name slot.
        if (kind == LocalOperand::Variable && local_operand_in_registers(field, i.flags)) shown -= register_slots;
    }
    // An h field holds one more than the number shown, keeping 0 for none: 3 prints #2.
    switch (code) {
        case 'r': out += 'r' + std::to_string(v); break;
        case 'k': out += 'k' + std::to_string(v); break;
        case 'n': append_name(out, chunk, shown); break;
        case 't': out += '@' + std::to_string(v); break;
        case 'g':
        case 'm':
        case 's': out += '#' + std::to_string(v); break;
        case 'h': out += v == 0 ? std::string("-") : '#' + std::to_string(v - 1); break;
        default: out += std::to_string(v); break;
    }
}

}  // namespace

std::string list_runnable_code(const Chunk& compiled, const FusedCode& code) {
    // Renamed code lists its own numbers: the compiled code's copy with
    // them, and its lists.
    Ref<Chunk> renamed;
    if (code.registers_renamed) {
        renamed = chunk_shallow_copy(compiled);
        renamed->code = code.original;
        renamed->operand_lists = code.operand_lists;
        renamed->register_count = code.register_slots - 1;
    }
    const Chunk& chunk = renamed ? *renamed : compiled;
    std::string out;
    for (std::size_t pc = 0; pc < code.code.size(); ++pc) {
        const Instruction& i = code.code[pc];
        const auto op = static_cast<std::uint8_t>(i.op);
        std::string line = std::to_string(pc) + ": ";
        if (op < kOpcodeCount) {
            // The text comes from the chunk's instruction at this index, not from i, so both lists
            // must stay aligned.
            line += pc < chunk.code.size() ? disassemble_instruction(chunk, pc) : std::string(opcode_name(i.op));
            if (i.op == Opcode::ReturnValue && i.d != 0) line += " clears=#" + std::to_string(i.d - 1);
        } else if (op >= kRunnableOpcodeCount) {
            line += "? " + std::to_string(op);
        } else {
            const RunnableKindInfo& info = runnable_kind_info(op);
            line += info.name;
            std::string_view operands = info.operands;
            while (!operands.empty()) {
                // Items are parted by exactly one space, as front() needs a non-empty item. For
                // the last item find gives npos, and the two min calls keep the cut inside the
                // string.
                const std::size_t end = std::min(operands.find(' '), operands.size());
                const std::string_view item = operands.substr(0, end);
                if (item.front() == '=') {
                    // Read as a compiled kind reads them, after its name.
                    std::string compiled;
                    // An item =Name reads this instruction's fields under that compiled kind, on a
                    // copy; a bare = takes the chunk's instruction at the same index. Without a
                    // space in the result there are no operands to add.
                    if (item.size() > 1) {
                        Instruction as = i;
                        as.op = compiled_kind_named(item.substr(1));
                        compiled = disassemble_instruction(chunk, as);
                    } else if (pc < chunk.code.size()) {
                        compiled = disassemble_instruction(chunk, pc);
                    }
                    const std::size_t space = compiled.find(' ');
                    if (space != std::string::npos) line += compiled.substr(space);
                } else {
                    append_operand(line, chunk, i, item, code.register_slots);
                }
                operands.remove_prefix(std::min(end + 1, operands.size()));
            }
            line += " ; ";
            line += info.stands_for;
        }
        out += line + '\n';
    }
    return out;
}

}  // namespace qv
