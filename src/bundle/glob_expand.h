// Expanding a package writer's glob under a project folder into the regular
// files it names.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

// The regular files under `root` whose path below it matches `pattern`
// (package-writer dialect; "\" counts as "/"), in ascending order. `root` is
// taken literally, wildcard characters in its name included; error positions
// count from the start of the root joined with the pattern, as the glob
// reads to users. Matched folders are not expanded, links are followed, and
// a folder reached again (a link cycle, or a second route to it) is walked
// only once for each remaining part of the pattern, so the walk always ends;
// callers that need a file's identity canonicalise what is returned.
// Errors (Bundle): "Pattern syntax error near position {}: {}" and
// "attempting to read `{}` resulted in an error: {}" for a folder that cannot
// be listed.
Result<std::vector<std::filesystem::path>, DesktopError> glob_expand_files(const std::filesystem::path& root,
                                                                           std::string_view pattern);

}  // namespace qv
