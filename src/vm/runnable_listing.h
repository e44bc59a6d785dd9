// Text listing of a chunk's runnable code, made from the table of runnable
// kinds (runnable_kinds.h): for tests and for inspecting what the lowering
// made of a program.
#pragma once

#include <string>

#include "lang/chunk.h"
#include "vm/fusion.h"

namespace qv {

// One line per instruction, as "3: StoredPlus lhs=n1(i) rhs=k0 slot=n1(i)
// after=3 group=#0 ; two loads, Binary +, StoreName"; compiled kinds as the
// compiled listing writes them.
std::string list_runnable_code(const Chunk& chunk, const FusedCode& code);

}  // namespace qv
