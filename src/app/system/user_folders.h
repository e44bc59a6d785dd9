// The user's folders as the desktop names them (xdg-user-dirs).
#pragma once

#include <optional>
#include <string>

namespace qv {

// XDG_DOCUMENTS_DIR of the user's user-dirs.dirs; when that names none,
// the home folder, as xdg-user-dirs reads a missing entry. None when there
// is neither.
std::optional<std::string> user_documents_folder();

}  // namespace qv
