// What every request of a site receives: where the site lives, the script
// that answers it, where uploads go and the site's extensions.
#pragma once

#include <memory>
#include <string>

namespace qv {

class ExtensionManager;

struct SiteState {
    std::string root;         // the site root
    std::string entry;        // the root joined with the entry text (an absolute entry replaces it)
    std::string upload_temp;  // the upload folder
    std::shared_ptr<ExtensionManager> extensions;  // none when the root has none
};

}  // namespace qv
