// Writes a checked project's files into a `.qvs` archive: file entries
// only, in the order given (byte order of their names), each deflated at
// level 6, dated 1980-01-01 00:00:00 and recorded as a regular file of mode
// 0644, so that the same files always give the same bytes.
#pragma once

#include <string>
#include <vector>

#include "extensions/tools/project_check.h"

namespace qv {

Result<void> write_extension_archive(const std::string& output, const std::vector<PackageFileEntry>& files);

}  // namespace qv
