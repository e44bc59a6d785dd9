// The static file handler of a site: files under one folder, a default file
// for folder requests, an optional listing of folders without one,
// pre-compressed siblings chosen by Accept-Encoding, and conditional and
// range requests on ETag and Last-Modified.
//
// A request never leaves the folder: a decoded "..", a backslash, a NUL or
// a "/" inside a segment, a hidden name (leading "."), and a symbolic link
// that leads outside the folder all answer 404.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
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

// A regular file to answer a request with.
struct WebFileAnswer {
    std::shared_ptr<WebOpenFile> file;
    struct stat st {};
    std::string_view name;        // its name, for the Content-Type
    std::string_view tag_suffix;  // set apart in the ETag (a pre-compressed sibling's)
    std::optional<std::uint64_t> chunk_size;
    bool keep_type = false;  // a Content-Type the response has stays
};

// ETag and Last-Modified, the conditional requests (304, 412), a single
// byte range (206, 416) and the Content-Type; a status already set stays
// for a whole answer.
void web_file_answer(const WebRequest& request, const WebFileAnswer& answer, WebResponse& response);

// The Content-Type of a file by its name.
std::string web_content_type_for(std::string_view file_name);

}  // namespace qv
