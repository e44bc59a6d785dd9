// Files dropped on the main window, told to the page as "qv://drag/files".
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv {

inline constexpr std::string_view kDragFilesEvent = "qv://drag/files";

// {"paths": [...]}: each path made absolute in "/" form, in the order given;
// a path that cannot be made absolute is left out.
std::string drag_files_payload(const std::vector<std::string>& paths);

// The payload, or none when the desktop capability is denied.
std::optional<std::string> drop_event_payload(const std::vector<std::string>& paths);

}  // namespace qv
