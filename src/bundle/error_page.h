// The HTML document of the engine's built-in error pages.
#pragma once

// (The escaping is the html module's `html_escape`: `&`, `<`, `>`, `"` and `'`
// as entities, every other byte unchanged.)

#include <string>
#include <string_view>

namespace qv {

// A complete page showing `title` as its heading and `message` as a
// preformatted block, both escaped.
std::string error_page_html(std::string_view title, std::string_view message);

}  // namespace qv
