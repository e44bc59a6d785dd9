/*
 * Decides whether a page may run a command: check_command_access looks the command up, then needs
 * a single entry that fits both the window's label and the page's origin. Whatever is not admitted
 * is refused with the same text, whichever part failed.
 */
#include "app/shell/access_check.h"

#include "libs/url/url_parser.h"

namespace qv {

namespace {

std::string not_allowed(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace

// On a mismatch the last star takes one character more. For a*bc and abbc, the star first takes
// nothing, c fails against the second b, then the star takes the first b and the rest fits.
bool window_label_matches(std::string_view pattern, std::string_view label) {
    // Greedy matching with one backtrack point: enough for `*` alone.
    std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
    while (l < label.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = l;
        } else if (p < pattern.size() && pattern[p] == label[l]) {
            ++p;
            ++l;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            l = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::optional<std::string> url_origin_text(std::string_view url) {
    auto parsed = url_parse(url);
    if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
    std::string origin = parsed->scheme + "://" + *parsed->host;
    if (parsed->port) origin += ":" + std::to_string(*parsed->port);
    return origin;
}

Result<void> check_command_access(const CommandAccessTable& table, std::string_view command,
                                  std::string_view window_label, std::string_view page_url) {
    const auto found = table.commands.find(command);
    if (found == table.commands.end()) return fail(not_allowed(command));
    const std::optional<std::string> origin = url_origin_text(page_url);
    const bool local = origin && *origin == kLocalPagesOrigin;
    for (const CommandAccessEntry& entry : found->second) {
        if (!window_label_matches(entry.window_pattern, window_label)) continue;
        // A local entry admits only the application's own pages, and any other entry only its
        // exact foreign origin. A page without an origin fits neither.
        if (entry.local ? local : (origin && !local && *origin == entry.origin)) return {};
    }
    return fail(not_allowed(command));
}

}  // namespace qv
