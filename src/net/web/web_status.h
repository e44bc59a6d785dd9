// HTTP status codes: the reason phrase of each registered one.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv {

// "Not Found" for 404; "" for a code without a registered phrase.
std::string_view web_status_reason(std::uint16_t status) noexcept;

}  // namespace qv
