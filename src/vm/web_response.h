// The response a web request's script fills through the web-only built-ins;
// the web server creates it, hands it to the request's Vm (its presence is
// what "in a web request" means) and builds the response from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

struct WebResponseControl {
    // In the order first set; setting a name again replaces its value in place.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> redirect_url;
    std::optional<std::string> send_file;  // a path in display form
    bool status_set = false;
    std::uint16_t status_code = 200;  // 100 to 999 once set

    void set_header(std::string name, std::string value) {
        for (auto& [n, v] : headers) {
            if (n == name) {
                v = std::move(value);
                return;
            }
        }
        headers.emplace_back(std::move(name), std::move(value));
    }
};

}  // namespace qv
