// Pieces of the console entry shared by its files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lang/result.h"
#include "platform/styled_output.h"

namespace qv {

inline constexpr TextStyle kAccent = TextStyle::rgb(107, 155, 110);
inline constexpr TextStyle kMuted = TextStyle::rgb(81, 94, 110);
inline constexpr TextStyle kErrorStyle = TextStyle::red();

inline constexpr std::string_view kMissingScriptPath = "Missing script path: -c <file>";

// The banner shown above the prompt, followed by the usage table.
void print_banner();

// Reads and runs prompt commands from standard input until "exit" or end of
// input.
void run_prompt();

// Writes `message` in red and a line break.
void write_error_line(std::string_view message);

// Surrounding Unicode white space removed.
std::string_view trim_white_space(std::string_view text);

// The words of `text` separated by runs of Unicode white space.
std::vector<std::string> split_white_space(std::string_view text);

}  // namespace qv
