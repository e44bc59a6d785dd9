// The responses of the `qv` scheme: a resource with the content type its
// extension names, an HTML page, or the built-in error page.
#pragma once

#include <string>
#include <string_view>

namespace qv {

struct ResourceResponse {
    int status = 200;
    std::string body;
    std::string content_type;
    std::string cache_control;  // always "no-cache"
};

// By the last component's extension, ASCII case ignored.
std::string_view resource_content_type(std::string_view path);

ResourceResponse resource_response(std::string_view path, std::string bytes);
ResourceResponse html_ok_response(std::string html);
ResourceResponse resource_error_response(int status, std::string_view message);

}  // namespace qv
