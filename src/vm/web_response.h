// The response a web request's script fills through the web-only built-ins;
// the web server creates it, hands it to the request's Vm (its presence is
// what "in a web request" means) and builds the response from it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace qv {

struct WebResponseControl {
    std::map<std::string, std::string> headers;  // a repeated name replaces the value
    std::optional<std::string> redirect_url;
    std::optional<std::string> send_file;  // a path in display form
    bool status_set = false;
    std::uint16_t status_code = 200;
};

}  // namespace qv
