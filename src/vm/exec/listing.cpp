// The listing of runnable code, from the instruction table (ops.h).
#include <string>

#include "lang/disasm.h"
#include "vm/exec/code.h"

namespace qv::exec {
namespace {

std::string_view mode_name(NameMode mode) {
    switch (mode) {
        case NameMode::TopLevel: return "top level";
        case NameMode::Cells: return "cells";
        case NameMode::Registers: return "registers";
        case NameMode::RegistersWithThis: return "registers with this";
        case NameMode::CapturedCells: return "registers, captured in cells";
    }
    // Reached only by a value outside the enumerators; with no default in the switch, a compiler
    // can warn when a new mode lacks a case.
    return "?";
}

// One operand, by its descriptor code.
void append_operand(std::string& out, const RunCode& code, char field, char kind, std::uint32_t v) {
    out += ' ';
    out += field;
    out += '=';
    switch (kind) {
        case 'r': out += 'r' + std::to_string(v); break;
        // The operand names only the first register of the block: 5 prints as r5..r8, since a
        // loop's state takes four.
        case 'q': out += 'r' + std::to_string(v) + "..r" + std::to_string(v + kLoopStateRegisters - 1); break;
        case 'g':
            if (v == kNoTag) out += '-';
            else out += 'r' + std::to_string(v);
            break;
        case 'k':
            out += 'k' + std::to_string(v);
            break;
        case 's':
            out += 'n' + std::to_string(v);
            // A slot beyond the chunk's name list still prints its number, without indexing past
            // the end.
            if (v < code.chunk->names.list.size()) out += '(' + code.chunk->names.list[v] + ')';
            break;
        case 't': out += '@' + std::to_string(v); break;
        // List offsets, site indexes and plain numbers carry no prefix.
        default: out += std::to_string(v); break;
    }
}

}  // namespace

// Needs a non-null chunk and an origin entry for every instruction, as both are read unchecked.
std::string run_code_listing(const RunCode& code) {
    std::string out = "runnable code (" + std::string(mode_name(code.mode)) + "), window " +
                      std::to_string(code.window) + ", compiled registers " + std::to_string(code.chunk_registers) +
                      "\n";
    for (std::size_t pc = 0; pc < code.code.size(); ++pc) {
        const RunInstr& i = code.code[pc];
        const OpInfo& info = op_info(i.op);
        std::string line = "  " + std::to_string(pc) + ": " + std::string(info.name);
        if (i.k) line += " k=" + std::to_string(i.k);
        const std::string_view d = info.operands;
        // Each operand is three characters plus a separating space, so "a:r b:r" is read at 0 and
        // 4; an empty descriptor gives no pass. The table's static_assert guarantees this layout.
        for (std::size_t at = 0; at + 2 < d.size() + 1; at += 4) {
            const char field = d[at];
            const char kind = d[at + 2];
            const std::uint32_t v = field == 'a' ? i.a : field == 'b' ? i.b : field == 'c' ? i.c : field == 'd' ? i.d : i.e;
            append_operand(line, code, field, kind, v);
        }
        if (i.op == Op::Call) {
            line += " args=[";
            // With c = 2 and d = 6, the argument registers are lists[6] and lists[7].
            for (std::uint32_t k = 0; k < i.c; ++k) line += (k ? " r" : "r") + std::to_string(code.lists[i.d + k]);
            line += ']';
        }
        line += "    ; @" + std::to_string(code.origin[pc]);
        // An origin past the compiled code is printed as a bare index, with nothing to
        // disassemble.
        if (code.origin[pc] < code.chunk->code.size())
            line += " " + disassemble_instruction(*code.chunk, code.origin[pc]);
        out += line + '\n';
    }
    return out;
}

}  // namespace qv::exec
