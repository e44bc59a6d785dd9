// The PATH list as the QV module reads and writes it: entries separated by
// ":", read through the environment override table, written back into it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lang/result.h"

namespace qv {

// The entries of a PATH text; an empty text has none, an empty segment
// between two separators is an empty entry.
std::vector<std::string> split_path_list(std::string_view text);
// The entries joined with ":"; an entry holding ":" cannot be written:
// "path segment contains separator `:`".
Result<std::string> join_path_list(const std::vector<std::string>& entries);

// PATH's entries as scripts see it; none when PATH is not set.
std::optional<std::vector<std::string>> path_entries_read();
// Stores the entries as PATH's override: "Failed to update QV PATH: {}",
// or the poisoned-lock message.
Result<void> path_entries_write(const std::vector<std::string>& entries);

}  // namespace qv
