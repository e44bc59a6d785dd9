// The indented JSON text of a value (two spaces per level).
#pragma once

#include <string>

#include "lang/value.h"

namespace qv {

std::string value_to_pretty_json(const Value& v);

}  // namespace qv
