/*
 * Starts the host, then hands the arguments to the console.
 */
#include "host/modules.h"
#include "host/program_entry.h"

int main(int argc, char** argv) {
    qv::start_host();
    return qv::console_main(argc, argv);
}
