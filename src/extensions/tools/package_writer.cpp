/*
 * Writes the listed files into a new archive, one entry after another in the caller's order, and
 * stops at the first failure. The archive is complete only after the final finish call.
 */
#include "extensions/tools/package_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "extensions/package/zip_writer.h"
#include "extensions/tools/tool_paths.h"
#include "platform/os_error.h"

namespace qv {

Result<void> write_extension_archive(const std::string& output, const std::vector<PackageFileEntry>& files) {
    // Creates or empties the output up front, so an unwritable path is reported with the system's
    // reason and a new file gets mode 0644, less the umask, before the zip writer is given the
    // path.
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail("Failed to create output package " + ticked(output) + ": " + os_error_text(errno));
    ::close(fd);
    auto writer = ZipWriter::create(output);
    if (!writer) return fail("Failed to create output package " + ticked(output) + ": " + writer.error());
    for (const PackageFileEntry& file : files) {
        std::FILE* source = std::fopen(file.source.c_str(), "rbe");
        if (!source) return fail("Failed to open " + ticked(file.source) + ": " + os_error_text(errno));
        if (auto added = writer.value()->add_file(file.name, source); !added)
            return fail("Failed to write zip entry " + ticked(file.name) + ": " + added.error());
    }
    if (auto finished = writer.value()->finish(); !finished)
        return fail("Failed to finish writing zip archive: " + finished.error());
    return {};
}

}  // namespace qv
