// The check every page call passes before a desktop command runs: the
// command, the label of the calling window and the address of the frame that
// sent the call, against the permission table.
#pragma once

#include <string>
#include <string_view>

#include "app/shell/permission_table.h"
#include "lang/result.h"

namespace qv {

// The origin of the application's own (local) pages.
inline constexpr std::string_view kLocalPagesOrigin = "qv://app";

// `*` matches any run of characters; letters compare with case.
bool window_label_matches(std::string_view pattern, std::string_view label);

// "Command {} not allowed by ACL" when no admission of the command matches
// both the window and the page's origin.
Result<void> check_command_access(const CommandAccessTable& table, std::string_view command,
                                  std::string_view window_label, std::string_view page_url);

// The serialised origin of a URL ("scheme://host[:port]"), as the table keeps
// the entry origin; none for a URL that does not parse or has no host.
std::optional<std::string> url_origin_text(std::string_view url);

}  // namespace qv
