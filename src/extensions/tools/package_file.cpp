/*
 * Wraps the package reader so that its failure names the path, with a separate hint for a package
 * that does not exist.
 */
#include "extensions/tools/package_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "extensions/tools/tool_paths.h"

namespace qv {

Result<ExtensionPackage> read_package_file(const std::string& path) {
    auto package = read_extension_package(path);
    if (package) return package;
    struct stat st;
    // The file is looked up only after the read has failed, and errno is tested last because it
    // means something only once stat has failed.
    if (has_package_suffix(path) && ::stat(path.c_str(), &st) != 0 && errno == ENOENT)
        return fail("Extension package " + ticked(path) +
                    " does not exist; `qv ext build <folder>` writes `<name>.qvs` into the folder it runs in (or to "
                    "the path after -o)");
    return fail("Failed to read extension package " + ticked(path) + ": " + package.error());
}

}  // namespace qv
