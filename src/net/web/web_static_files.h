// The static file handler of a site: files under one folder, a default file
// for folder requests, an optional listing of folders without one,
// pre-compressed siblings chosen by Accept-Encoding, and conditional and
// range requests on ETag and Last-Modified.
//
// A request never leaves the folder: a decoded "..", a backslash, a NUL or
// a "/" inside a segment, a hidden name (leading "."), and a symbolic link
// that leads outside the folder all answer 404.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/web/web_exchange.h"

namespace qv {

struct WebStaticFolder {
    std::string path;  // the folder
    std::string default_file;
    bool list = false;
    std::optional<std::uint64_t> chunk_size;
};

// Answers the request for `rest` (the path inside the folder as the route
// matched it, still percent-encoded) into `response`.
void web_static_answer(const WebStaticFolder& folder, const WebRequest& request, std::string_view rest,
                       WebResponse& response);

// The Content-Type of a file by its name.
std::string web_content_type_for(std::string_view file_name);

}  // namespace qv
