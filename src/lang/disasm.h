// Text listing of compiled chunks, generated from the instruction table; used
// by tests and when inspecting what the compiler made of a program.
#pragma once

#include <cstddef>
#include <string>

#include "lang/chunk.h"

namespace qv {

// The whole chunk: header, constants, names, code, then every nested function.
std::string disassemble(const Chunk& chunk);

// One instruction, as "LoadConst dst=r0 const=k0".
std::string disassemble_instruction(const Chunk& chunk, std::size_t index);
// The same for an instruction of a kind of the table whose lists are in
// `chunk`'s pool.
std::string disassemble_instruction(const Chunk& chunk, const Instruction& i);

}  // namespace qv
