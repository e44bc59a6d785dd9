#include "vm/environment_read.h"

#include <cstdlib>

#include "lang/utf8_valid.h"

namespace qv {

std::optional<std::string> environment_setting(std::string_view name) {
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (!value) return std::nullopt;
    std::string text(value);
    if (!utf8_is_valid(text)) return std::nullopt;
    return text;
}

}  // namespace qv
