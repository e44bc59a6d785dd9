// libFuzzer target: the first line is a glob pattern, the rest a path. Both
// dialects accept and refuse the same patterns; what the package writer's
// dialect matches the watch dialect matches too (it only lets wildcards cross
// "/" as well); the pattern's components and the path's package name read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bundle/bundle_path.h"
#include "bundle/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string_view pattern = input.substr(0, newline);
    const std::string_view path = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

    auto watch = qv::compile_glob(pattern, qv::GlobDialect::Watch);
    auto writer = qv::compile_glob(pattern, qv::GlobDialect::PackageWriter);
    if (watch.ok() != writer.ok()) std::abort();
    (void)qv::bundle_path_from_relative(path);
    if (!watch) {
        if (watch.error().message() != writer.error().message()) std::abort();
        return 0;
    }
    const bool by_watch = qv::glob_matches(watch.value(), path);
    const bool by_writer = qv::glob_matches(writer.value(), path);
    if (by_writer && !by_watch) std::abort();
    for (const qv::GlobPart& part : qv::glob_parts(writer.value()).parts) {
        if (part.any_dirs) continue;
        (void)qv::glob_part_matches(part, path);
        if (part.literal() && !qv::glob_part_matches(part, part.text)) std::abort();
    }
    return 0;
}
