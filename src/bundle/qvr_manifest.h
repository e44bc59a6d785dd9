// `qvr.json`, the descriptor every package carries: its format and the
// engine versions that wrote it and that may run it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

struct QvrManifest {
    std::string format;
    std::uint32_t format_version = 0;
    std::string qv_version;
    std::string qv_min_version;
};

// The descriptor this engine writes.
QvrManifest current_qvr_manifest();

// Reads the four fields (others are ignored); the error is the JSON
// reader's text.
Result<QvrManifest, std::string> parse_qvr_manifest(std::string_view text);

// Whether this engine can run a package described so.
Result<void, DesktopError> check_qvr_manifest(const QvrManifest& manifest);

// One field per line, two spaces of indent, no trailing newline.
std::string qvr_manifest_text(const QvrManifest& manifest);

}  // namespace qv
