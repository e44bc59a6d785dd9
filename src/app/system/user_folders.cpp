/*
 * Asks GLib for the documents folder and then for the home folder, passing over a null or empty
 * answer.
 */
#include "app/system/user_folders.h"

#include <glib.h>

namespace qv {

std::optional<std::string> user_documents_folder() {
    if (const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS); documents && *documents)
        return std::string(documents);
    if (const char* home = g_get_home_dir(); home && *home) return std::string(home);
    return std::nullopt;
}

}  // namespace qv
