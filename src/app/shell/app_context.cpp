/*
 * Fills the shell's starting record, where only the permissions depend on the entry origin, and
 * serves the placeholder page from static text.
 */
#include "app/shell/app_context.h"

namespace qv {

namespace {

constexpr std::string_view kPlaceholderPage =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>QV App</title>\n</head>\n"
    "<body>\n<p>This page stands in for the application, whose pages the engine serves itself.</p>\n"
    "</body>\n</html>\n";

}  // namespace

ShellContext build_app_context(const std::optional<std::string>& entry_origin) {
    ShellContext context;
    context.permissions = build_command_access_table(entry_origin);
    return context;
}

std::optional<std::string_view> embedded_asset(std::string_view path) {
    // The path is compared exactly, so "/" and "index.html" both find nothing.
    if (path == "/index.html") return kPlaceholderPage;
    return std::nullopt;
}

}  // namespace qv
