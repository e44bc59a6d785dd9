// Standard output that remembers its first failed write, so that a run whose
// output was lost (a full disk, a closed pipe) ends by saying so instead of
// succeeding quietly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Writes `text` to standard output through C stdio.
void stdout_write(std::string_view text);

// Flushes standard output.
void stdout_flush();

// Records a failure met by another writer of standard output (errno value).
void stdout_note_failure(int errnum);

// Flushes standard output and gives the system's text for its first failure
// since the process started; none when everything was written.
std::optional<std::string> stdout_failure();

// Whether a write or flush of standard output has failed (no flush).
bool stdout_has_failed() noexcept;

}  // namespace qv
