// The file-table form of an appended bundle: a count, then per file its name
// and its bytes, each with a little-endian length in front.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

struct ExeBundle {
    std::unordered_map<std::string, std::string> files;  // name exactly as stored -> bytes
};

Result<ExeBundle, DesktopError> exe_bundle_parse(std::string_view payload);
// The names in ascending byte order.
std::vector<std::string> exe_bundle_list_files(const ExeBundle& bundle);
// The bytes stored under exactly `name`; null when the name is not valid or not there.
const std::string* exe_bundle_get(const ExeBundle& bundle, std::string_view name);
bool exe_bundle_contains(const ExeBundle& bundle, std::string_view name);
// Relative, no NUL, no root, prefix or "..".
Result<void, DesktopError> validate_bundle_file_name(std::string_view name);

}  // namespace qv
