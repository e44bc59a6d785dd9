// HTTP status codes: the reason phrase of each registered one, and which
// never carry a body.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv {

// "Not Found" for 404; "" for a code without a registered phrase.
std::string_view web_status_reason(std::uint16_t status) noexcept;

// 1xx, 204 and 304: an answer without a body (and without Content-Length).
constexpr bool web_status_bodiless(std::uint16_t status) noexcept { return status < 200 || status == 204 || status == 304; }

}  // namespace qv
