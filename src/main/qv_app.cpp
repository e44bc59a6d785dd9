#include "bundle/desktop_entry.h"
#include "platform/executable_path.h"
#include "runtime/program_entry.h"

int main(int argc, char** argv) {
    if (qv::desktop_mode_chosen(qv::current_executable_path())) return qv::run_desktop_entry();
    return qv::console_main(argc, argv);
}
