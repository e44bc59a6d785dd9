#include "bundle/desktop_entry.h"

#include <cstdio>
#include <string>

#include "bundle/desktop_subcommand.h"
#include "bundle/exe_bundle.h"

namespace qv {

bool desktop_mode_chosen(const std::optional<std::filesystem::path>& exe) {
    if (!exe) return false;
    if (exe_bundle_probe(*exe)) return true;
    // The stem's bytes hold the ASCII "qv_app" exactly when its lossy text does.
    return exe->stem().native().find("qv_app") != std::string::npos;
}

int run_desktop_entry() {
    auto result = run_desktop_subcommand();
    if (result) return 0;
    if (!show_startup_failure_dialog(result.error())) {
        const std::string text = result.error().display_text() + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
    }
    return 1;
}

}  // namespace qv
