#include "runtime/program_entry.h"

int main(int argc, char** argv) {
    return qv::console_main(argc, argv);
}
