/*
 * Builds an error page as one string by joining fixed markup with the escaped title and message.
 * The styles are inline and nothing external is referenced, so the page can be shown without
 * loading another resource.
 */
#include "bundle/error_page.h"

#include "libs/html/html_module.h"

namespace qv {

std::string error_page_html(std::string_view title, std::string_view message) {
    // Escaped once and kept, because the title appears twice, in the document title and in the
    // heading.
    const std::string escaped_title = html_escape(title);
    std::string page;
    // Only an estimate to save reallocations: the message is counted before escaping, so one with
    // many special characters can still make the string grow.
    page.reserve(1600 + escaped_title.size() * 2 + message.size());
    page +=
        "<!DOCTYPE html>\n"
        "<html lang=\"zh-CN\">\n"
        "<head>\n"
        "<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>";
    page += escaped_title;
    // The pre-wrap rule keeps the line breaks of the message and still wraps long lines to the
    // width of the block.
    page +=
        "</title>\n"
        "<style>\n"
        ":root { color-scheme: light; font-family: \"Microsoft YaHei\", \"Segoe UI\", system-ui, sans-serif;"
        " color: #20242c; background: #f6f7f9; }\n"
        "body { margin: 0; min-width: 320px; min-height: 100vh; padding: 24px; box-sizing: border-box;"
        " display: grid; place-items: center; }\n"
        "main { width: 100%; max-width: 760px; display: grid; gap: 14px; text-align: center; }\n"
        "h1 { margin: 0; font-size: 22px; line-height: 1.35; font-weight: 650; }\n"
        "pre { margin: 0; white-space: pre-wrap; overflow-wrap: break-word; word-break: break-word;"
        " overflow: auto; padding: 14px; border: 1px solid #f0b8b8; border-radius: 6px;"
        " background: #fff8f8; color: #8a1f1f; text-align: center;"
        " font: 14px/1.7 Consolas, \"Microsoft YaHei\", monospace; }\n"
        "</style>\n"
        "</head>\n"
        "<body>\n"
        "<main>\n"
        "<h1>";
    page += escaped_title;
    page += "</h1>\n<pre>";
    // Escaping keeps markup in the message, such as a quoted tag, visible as text instead of
    // becoming part of the page.
    page += html_escape(message);
    page += "</pre>\n</main>\n</body>\n</html>\n";
    return page;
}

}  // namespace qv
