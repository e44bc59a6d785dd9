// The name a project file takes inside a package, and under which the
// development watcher reports it: plain components joined with "/".
#pragma once

#include <string>
#include <string_view>

#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

// `relative` is read with the product's path grammar ("/" and "\" both
// separate); "." components are dropped. Bundle errors: "Bundle path cannot
// contain ..: {}", "Resource path is not valid UTF-8: {}", "Bundle path must
// be relative: {}" (a drive, share, device or root), "Bundle path cannot be
// empty".
Result<std::string, DesktopError> bundle_path_from_relative(std::string_view relative);

}  // namespace qv
