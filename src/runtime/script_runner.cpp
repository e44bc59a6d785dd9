#include "runtime/script_runner.h"

namespace qv {

// Placeholder until the virtual machine lands.
Result<void> run_script_file(std::string_view) {
    return fail("Running scripts is not built yet");
}

}  // namespace qv
