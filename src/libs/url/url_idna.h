// Domain to ASCII: UTS #46 processing as URL hosts need it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The ASCII form of a domain (UTF-8), or none when IDNA processing fails.
// An all-ASCII domain is only lower-cased, as browsers do, whatever its
// labels hold. Checks of DNS syntax (hyphens, lengths, empty labels) are
// left out; forbidden host characters are the caller's to check.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace qv
