/*
 * Picks the extension tool named by the first word, hands it the words that follow and returns its
 * result unchanged.
 */
#include "extensions/tools/ext_command.h"

#include <algorithm>

#include "extensions/tools/ext_commands.h"
#include "extensions/tools/tool_output.h"
#include "extensions/tools/tool_paths.h"

namespace qv {

void print_ext_usage() {
    tool_print(
        "QV Extension Toolchain\n"
        "\n"
        "Usage:\n"
        "  qv ext new <dir> [--kind qv|wasm]\n"
        "  qv ext build [dir] [-o <file.qvs>]\n"
        "  qv ext install <file.qvs> [project_dir]\n"
        "  qv ext info <file.qvs>\n"
        "  qv ext check [dir|file.qvs]\n"
        "\n");
}

Result<void> ext_command(const std::vector<std::string>& args) {
    // A help flag anywhere wins over the command, so `build --help` prints the usage and builds
    // nothing.
    if (args.empty() || std::any_of(args.begin(), args.end(), [](const std::string& a) { return is_help_flag(a); })) {
        print_ext_usage();
        return {};
    }
    const std::string& command = args.front();
    // A view into `args`, not a copy. `args` is not empty here, so the size cannot wrap below
    // zero.
    const ToolArgs rest(args.data() + 1, args.size() - 1);
    if (command == "new") return ext_new(rest);
    if (command == "build") return ext_build(rest);
    if (command == "install") return ext_install(rest);
    if (command == "info") return ext_info(rest);
    if (command == "check") return ext_check(rest);
    return fail("Unknown extension command " + ticked(command));
}

}  // namespace qv
