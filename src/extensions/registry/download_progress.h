// The progress line of a package download: on a terminal a bar redrawn in
// place (a carriage return, the text, spaces over what a longer line left)
// on the first chunk, then at most every 80 ms, and on every chunk once the
// expected total is reached; elsewhere one summary line at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "lang/result.h"

namespace qv {

using ProgressClock = std::chrono::steady_clock;

inline constexpr std::size_t kProgressBarCells = 40;
inline constexpr auto kProgressRedrawInterval = std::chrono::milliseconds(80);

// 999 -> "999B", 1500 -> "1.5KB", 3000000 -> "3.0MB": decimal units, one digit after the point.
std::string format_byte_size(std::uint64_t n);

// "[{bar}] {done} / {total}  {percent}%  {rate}/s".
std::string format_download_progress(std::uint64_t done, std::uint64_t total, ProgressClock::duration elapsed);

class DownloadProgress {
public:
    DownloadProgress(std::uint64_t total, bool interactive, ProgressClock::time_point start);

    // `bytes` more were written; redraws when the rules above say so.
    Result<void> advance(std::uint64_t bytes, ProgressClock::time_point now);
    // The end of the body: the line completed, or the summary line printed.
    Result<void> end(ProgressClock::time_point now);
    // Before a failure is returned: a drawn line gets its line feed.
    void finish() noexcept;

    Result<void> redraw(ProgressClock::time_point now);
    std::uint64_t done() const noexcept { return done_; }

private:
    ProgressClock::time_point start_;
    ProgressClock::time_point last_draw_;
    bool drawn_ = false;
    bool interactive_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
    std::size_t width_ = 0;
};

}  // namespace qv
