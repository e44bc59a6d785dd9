// Where each name of a compiled function lives, worked out from its chunk
// and the chunks of the functions it defines: a variable of its own that
// no nested function names stays in a register of its frame; one that a
// nested function names lives in a cell, which the closure captures; every
// other name is free (a captured cell of the closure, a global, a built-in).
//
// A nested function captures by name what the enclosing call has made a
// cell for when the closure is made, so the table mirrors exactly that:
// an own variable is captured when some nested body names it without
// declaring it.
#pragma once

#include <cstdint>
#include <vector>

#include "lang/chunk.h"

namespace qv {

enum class NameHome : std::uint8_t { Free, Local, Captured };

// By name slot of `chunk`.
std::vector<NameHome> resolve_name_homes(const Chunk& chunk);

}  // namespace qv
