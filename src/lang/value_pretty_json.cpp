// Not built yet: the compact text stands in.
#include "lang/value_pretty_json.h"

#include "lang/value_text.h"

namespace qv {

std::string value_to_pretty_json(const Value& v) { return value_to_json(v); }

}  // namespace qv
