/*
 * Maps each launch kind to the fixed text shown as the resource source in the start summary.
 */
#include "app/state/launch_kind.h"

namespace qv {

std::string_view launch_kind_word(LaunchKind kind) {
    switch (kind) {
        case LaunchKind::Embedded: return "QVR/Bundle embedded in executable";
        case LaunchKind::ExternalQvr: return "external QVR";
        case LaunchKind::ProjectDirectory: return "development directory";
        case LaunchKind::BuiltInPage: return "built-in page";
    }
    // Reached only by a value outside the enumerators.
    return "built-in page";
}

}  // namespace qv
