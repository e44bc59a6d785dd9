// JSON text for people to read: two spaces of indent per level, one member
// or item per line, members in their insertion order, no trailing newline.
#pragma once

#include <string>

#include <boost/json/value.hpp>

namespace qv {

std::string json_pretty_text(const boost::json::value& value);

}  // namespace qv
