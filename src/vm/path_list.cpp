/*
 * Splits and joins PATH texts, and links both to the environment: reading goes through env_value,
 * and writing stores the joined text with env_override_set. An entry that could not be read back
 * as one entry stops the write before anything is stored.
 */
#include "vm/path_list.h"

#include "vm/env_overrides.h"

namespace qv {

std::vector<std::string> split_path_list(std::string_view text) {
    std::vector<std::string> entries;
    if (text.empty()) return entries;
    for (;;) {
        const std::size_t colon = text.find(':');
        // The segment is stored before the end is tested, so a trailing separator yields a last
        // empty entry: "a::b:" gives "a", "", "b" and "".
        entries.emplace_back(text.substr(0, colon));
        if (colon == std::string_view::npos) return entries;
        text.remove_prefix(colon + 1);
    }
}

Result<std::string> join_path_list(const std::vector<std::string>& entries) {
    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Written out, such an entry would read back as two.
        if (entries[i].find(':') != std::string::npos) return fail("path segment contains separator `:`");
        if (i > 0) joined += ':';
        joined += entries[i];
    }
    return joined;
}

std::optional<std::vector<std::string>> path_entries_read() {
    auto text = env_value("PATH");
    if (!text) return std::nullopt;
    return split_path_list(*text);
}

Result<void> path_entries_write(const std::vector<std::string>& entries) {
    auto joined = join_path_list(entries);
    if (!joined) return fail("Failed to update QV PATH: " + joined.error());
    return env_override_set("PATH", *joined);
}

}  // namespace qv
