/*
 * Formats and draws the progress of a download. The caller reports chunks through advance, which
 * adds them up and redraws when due, then calls end after a complete body or finish before
 * returning an error. The width of the last line drawn is remembered so that a shorter one can
 * cover it.
 */
#include "extensions/registry/download_progress.h"

#include <cstdio>
#include <limits>

#include "platform/styled_output.h"

namespace qv {
namespace {

// Every character of the progress text takes one column ("█" included)
// and it holds no escape sequence: its width is its count of characters.
std::size_t display_width(std::string_view text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the three bytes of "█"
    // count as one.
    std::size_t width = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++width;
    return width;
}

std::string one_decimal(double value, const char* unit) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f%s", value, unit);
    return buffer;
}

}  // namespace

std::string format_byte_size(std::uint64_t n) {
    if (n < 1000) return std::to_string(n) + "B";
    if (n < 1000000) return one_decimal(static_cast<double>(n) / 1e3, "KB");
    if (n < 1000000000) return one_decimal(static_cast<double>(n) / 1e6, "MB");
    // There is no larger unit: 2500000000000 gives "2500.0GB".
    return one_decimal(static_cast<double>(n) / 1e9, "GB");
}

std::string format_download_progress(std::uint64_t done, std::uint64_t total, ProgressClock::duration elapsed) {
    std::uint64_t filled = kProgressBarCells;
    std::uint64_t percent = 100;
    // A total of 0 skips the division and shows a full bar at 100%. Otherwise both values round
    // down: 1 of 3 bytes gives 40 / 3 = 13 cells and 33%.
    if (total > 0) {
        // 128 bits keep the products from overflowing. The cap at `total` keeps the bar within its
        // 40 cells when more bytes arrive than expected.
        const unsigned __int128 m = done < total ? done : total;
        filled = static_cast<std::uint64_t>(m * kProgressBarCells / total);
        percent = static_cast<std::uint64_t>(m * 100 / total);
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    // At least 1 ms is assumed, so the rate never divides by zero. 1500 bytes in 500 ms give 3000,
    // shown as "3.0KB/s".
    const std::uint64_t ms = ns <= 0 ? 1 : std::max<std::uint64_t>(1, static_cast<std::uint64_t>(ns) / 1000000);
    const unsigned __int128 rate = static_cast<unsigned __int128>(done) * 1000 / ms;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::string text = "[";
    for (std::uint64_t i = 0; i < filled; ++i) text += "\u2588";
    text.append(kProgressBarCells - filled, ' ');
    text += "] " + format_byte_size(done) + " / " + format_byte_size(total) + "  " + std::to_string(percent) +
            "%  " + format_byte_size(rate > max ? max : static_cast<std::uint64_t>(rate)) + "/s";
    return text;
}

DownloadProgress::DownloadProgress(std::uint64_t total, bool interactive, ProgressClock::time_point start)
    : start_(start), last_draw_(start), interactive_(interactive), total_(total) {}

Result<void> DownloadProgress::redraw(ProgressClock::time_point now) {
    const std::string text = format_download_progress(done_, total_, now - start_);
    const std::size_t width = display_width(text);
    StyledStream& out = StyledStream::standard_output();
    // If the last line took 70 columns and this one takes 66, four spaces wipe out the rest.
    out.write("\r" + text + std::string(width_ > width ? width_ - width : 0, ' '));
    if (auto failed = out.flush()) return fail("Failed to refresh download progress: " + *failed);
    // The drawing state changes only after a successful flush.
    width_ = width;
    last_draw_ = now;
    drawn_ = true;
    return {};
}

Result<void> DownloadProgress::advance(std::uint64_t bytes, ProgressClock::time_point now) {
    done_ += bytes;
    if (!interactive_) return {};
    // With a total of 0 the last condition holds from the start, so each call redraws.
    if (!drawn_ || now - last_draw_ >= kProgressRedrawInterval || done_ >= total_) return redraw(now);
    return {};
}

Result<void> DownloadProgress::end(ProgressClock::time_point now) {
    StyledStream& out = StyledStream::standard_output();
    if (!interactive_) {
        out.write(format_download_progress(done_, total_, now - start_) + "\n");
        return {};
    }
    // When the total was reached and drawn by advance, the line is already final and needs just
    // its line feed.
    if (!(drawn_ && done_ >= total_))
        if (auto drawn = redraw(now); !drawn) return drawn;
    out.write("\n");
    return {};
}

void DownloadProgress::finish() noexcept {
    // Nothing on screen means no line to end, as when the download failed before its first chunk.
    if (!drawn_) return;
    StyledStream& out = StyledStream::standard_output();
    out.write("\n");
    (void)out.flush();
}

}  // namespace qv
