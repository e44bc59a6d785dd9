// The two package operations compare.sh times:
//   qv_qvr_bench pack FOLDER OUT.qvr   packs FOLDER with its app.json and writes the package
//   qv_qvr_bench open FILE.qvr         opens and validates a package, listing nothing
// Each prints its own wall time in milliseconds on standard error.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "bundle/app_json.h"
#include "bundle/qvr_package.h"
#include "bundle/qvr_writer.h"

namespace {

int report(const qv::DesktopError& error) {
    std::fprintf(stderr, "%s\n", error.display_text().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const auto started = std::chrono::steady_clock::now();
    if (argc == 4 && std::strcmp(argv[1], "pack") == 0) {
        auto config = qv::read_app_json_file(std::filesystem::path(argv[2]) / "app.json");
        if (!config) return report(config.error());
        auto packed = qv::pack_project(argv[2], config.value());
        if (!packed) return report(packed.error());
        std::ofstream(argv[3], std::ios::binary) << packed.value().bytes;
    } else if (argc == 3 && std::strcmp(argv[1], "open") == 0) {
        auto opened = qv::qvr_open_file(argv[2]);
        if (!opened) return report(opened.error());
    } else {
        std::fprintf(stderr, "usage: qv_qvr_bench pack FOLDER OUT.qvr | open FILE.qvr\n");
        return 2;
    }
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
    std::fprintf(stderr, "%.1f ms\n", elapsed.count());
    return 0;
}
