// The GTK toolkit and its main loop, run on the program's main thread.
#pragma once

#include <string>

#include "lang/result.h"

namespace qv {

// Opens the display; the failure's text names why it could not.
Result<void> init_gtk_toolkit(int& argc, char**& argv);
// Returns when quit_main_loop has been called.
void run_main_loop();
// Any thread.
void quit_main_loop();

}  // namespace qv
