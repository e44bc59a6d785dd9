// The entry rules of `.qvr` packages, applied to every entry of an archive
// before anything in it is served.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "bundle/desktop_error.h"
#include "bundle/qvr_package.h"
#include "lang/result.h"

namespace qv {

struct QvrIndex {
    std::map<std::string, QvrIndexEntry> entries;  // normalised path -> entry
    std::uint64_t uncompressed_bytes = 0;
};

// Judges the entries in central-directory order; the first refusal wins.
Result<QvrIndex, DesktopError> build_qvr_index(const ZipReader& archive);

}  // namespace qv
