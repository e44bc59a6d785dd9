// Console preparation and terminal detection.
#pragma once

#include <cstdio>

namespace qv {

// Prepares the process's console for UTF-8 text and escape sequences. Linux
// terminals need neither; what remains is making a write to a closed pipe an
// ordinary write error (reported by the caller) rather than a fatal signal.
void setup_console();

// True when `stream` is connected to a terminal.
bool is_terminal(std::FILE* stream);

}  // namespace qv
