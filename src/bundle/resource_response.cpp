/*
 * Builds the replies for a resource, a page and an error. The three builders go through `ok`,
 * which fills in status 200 and the no-cache value; the error builder then replaces the status.
 * Only `resource_response` chooses its type from the path; the other two are fixed to HTML.
 */
#include "bundle/resource_response.h"

#include "bundle/error_page.h"

namespace qv {

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kNoCache = "no-cache";

struct ContentType {
    std::string_view extension;
    std::string_view type;
};

// Extensions stand here in lower case and without the dot, since the lookup folds and cuts its key
// before comparing.
constexpr ContentType kContentTypes[] = {
    {"html", kHtml},
    {"htm", kHtml},
    {"css", "text/css; charset=utf-8"},
    {"js", "application/javascript; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"wasm", "application/wasm"},
    {"txt", "text/plain; charset=utf-8"},
};

ResourceResponse ok(std::string body, std::string_view type) {
    return {200, std::move(body), std::string(type), std::string(kNoCache)};
}

}  // namespace

std::string_view resource_content_type(std::string_view path) {
    // Cutting at the last separator keeps a dot in a folder name out of the search: "v1.2/readme"
    // has no extension and falls through to the octet-stream default.
    const std::size_t slash = path.find_last_of("/\\");
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension.
    if (dot != std::string_view::npos && dot > 0) {
        // Only the text after the last dot counts, so "a.min.JS" looks up "js".
        std::string extension(name.substr(dot + 1));
        for (char& c : extension)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        for (const auto& row : kContentTypes)
            if (row.extension == extension) return row.type;
    }
    return "application/octet-stream";
}

ResourceResponse resource_response(std::string_view path, std::string bytes) {
    return ok(std::move(bytes), resource_content_type(path));
}

ResourceResponse html_ok_response(std::string html) { return ok(std::move(html), kHtml); }

ResourceResponse resource_error_response(int status, std::string_view message) {
    ResourceResponse response = ok(error_page_html("QV App Resource Error", message), kHtml);
    response.status = status;
    return response;
}

}  // namespace qv
