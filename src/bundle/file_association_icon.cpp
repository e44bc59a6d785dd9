/*
 * Maps an association's index to its icon resource id and fails rather than wrap.
 */
#include "bundle/file_association_icon.h"

#include <limits>

namespace qv {

Result<std::uint16_t, DesktopError> file_association_icon_id(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() - kFileAssociationIconBase)
        return fail(DesktopError::config("File-association icon resource ID overflow"));
    // Subtracting from the limit avoids overflow: 65535 - 1000 makes 64535 the last index
    // accepted.
    if (n > std::numeric_limits<std::uint16_t>::max() - kFileAssociationIconBase)
        return fail(DesktopError::config("Too many file-association icons"));
    return static_cast<std::uint16_t>(kFileAssociationIconBase + n);
}

}  // namespace qv
