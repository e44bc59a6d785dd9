// `qv_app associate`: the running engine becomes the program that opens
// `.qvr` packages for the current user.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

inline constexpr std::string_view kQvrProgId = "QVLang.QVR";

// Tells the desktop that `.qvr` files open with the engine, after the
// registry values are written (the program hands in the desktop's exporter).
using QvrAssociationExporter = std::function<Result<void, DesktopError>(const std::filesystem::path& engine)>;
void set_qvr_association_exporter(QvrAssociationExporter exporter);

// The lines to print on success; `engine` is the running executable.
Result<std::vector<std::string>, DesktopError> associate_command(const std::filesystem::path& engine);

}  // namespace qv
