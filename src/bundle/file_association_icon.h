// The icon resources of file associations: the n-th association (counting
// every entry of app.file_associations from 0) has the icon resource 1000 + n.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

inline constexpr std::uint16_t kFileAssociationIconBase = 1000;

// Config errors "Too many file-association icons" (n from 64536 on) and
// "File-association icon resource ID overflow" (1000 + n past the size type).
Result<std::uint16_t, DesktopError> file_association_icon_id(std::size_t n);

}  // namespace qv
