#include "bundle/desktop_entry.h"

#include <cstdio>
#include <string>
#include <vector>

#include "bundle/exe_bundle.h"

namespace qv {

bool desktop_mode_chosen(const std::optional<std::filesystem::path>& exe) {
    if (!exe) return false;
    if (exe_bundle_probe(*exe)) return true;
    std::string stem = exe->stem().native();
    for (char& c : stem)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return stem.find("qv_app") != std::string::npos;
}

int run_desktop_entry(int argc, char** argv, const DesktopAppRunner& run_app) {
    // Line by line, so a start summary is never lost when the process is ended.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::vector<std::string> args(argv, argv + argc);
    auto result = run_desktop_subcommand(args, run_app);
    if (result) return 0;
    if (!show_startup_failure_dialog(result.error())) {
        const std::string text = result.error().display_text() + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
    }
    return 1;
}

}  // namespace qv
