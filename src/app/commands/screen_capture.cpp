/*
 * Takes one image of each monitor and answers questions about those images. `capture_all_monitors`
 * first adds up the reported sizes and only then captures, producing frames whose index is their
 * position in the vector. The page's monitor index is turned into a frame by `frame_for_monitor`;
 * points and selections are then given in that frame's image pixels, starting at 0. Selections
 * should pass `validate_capture_selection` before `crop_frame`, which checks the buffer but not
 * the image's right edge.
 */
#include "app/commands/screen_capture.h"

#include <cmath>
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace qv {

namespace {

// Passes a good value through and puts the label in front of an error, so the page can tell which
// monitor property failed.
template <class T>
Result<T> read(Result<T> value, const char* label) {
    if (!value) return fail(std::string(label) + ": " + value.error());
    return value;
}

// The product is taken in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and slip under the
// limit.
Result<std::uint64_t> monitor_pixels(ScreenMonitor& monitor) {
    auto width = read(monitor.width(), "Failed to read monitor width");
    if (!width) return fail(std::move(width).error());
    auto height = read(monitor.height(), "Failed to read monitor height");
    if (!height) return fail(std::move(height).error());
    return std::uint64_t{width.value()} * height.value();
}

std::string limit_text(const char* what) { return std::string(what) + std::to_string(kMaxCapturePixels); }

// Reads one monitor's properties, captures it and checks the image. `captured_total` is shared by
// all calls of one capture run, so the limit applies to the whole desktop and not to each monitor.
Result<CapturedFrame> capture_one(ScreenMonitor& monitor, std::uint64_t index, std::uint64_t& captured_total) {
    auto x = read(monitor.x(), "Failed to read monitor X coordinate");
    if (!x) return fail(std::move(x).error());
    auto y = read(monitor.y(), "Failed to read monitor Y coordinate");
    if (!y) return fail(std::move(y).error());
    auto width = read(monitor.width(), "Failed to read monitor width");
    if (!width) return fail(std::move(width).error());
    auto height = read(monitor.height(), "Failed to read monitor height");
    if (!height) return fail(std::move(height).error());
    auto scale = read(monitor.scale_factor(), "Failed to read monitor scale factor");
    if (!scale) return fail(std::move(scale).error());
    // The scale factor only has to be a finite positive number; it is not kept in the frame.
    if (!std::isfinite(scale.value()) || scale.value() <= 0) return fail("Monitor scale factor is invalid");
    auto primary = read(monitor.is_primary(), "Failed to read primary-monitor state");
    if (!primary) return fail(std::move(primary).error());
    auto image = read(monitor.capture(), "Failed to capture the monitor");
    if (!image) return fail(std::move(image).error());
    MonitorImage& captured = image.value();
    // The image's own size is counted, since it may differ from the size the monitor reported. The
    // sum cannot wrap: the earlier total is at most kMaxCapturePixels, and the largest 32-bit
    // product leaves more room than that below 2^64.
    captured_total += std::uint64_t{captured.width} * captured.height;
    if (captured_total > kMaxCapturePixels) return fail(limit_text("Total captured-frame pixel count exceeds the limit of "));
    // The limit check must come first: it bounds the pixel count, so multiplying by the 4 bytes of
    // a pixel cannot overflow here. Later reads rely on the buffer matching the image size
    // exactly.
    if (captured.pixels.size() != std::uint64_t{captured.width} * captured.height * 4)
        return fail("Screen capture returned incomplete RGBA data");
    // The values are matched to the fields by position, so reordering CapturedFrame breaks this
    // line. The monitor's x and y are given twice, for the origin and for the overlay.
    return CapturedFrame{std::move(captured.pixels), index, x.value(), y.value(), x.value(), y.value(),
                         width.value(), height.value(), captured.width, captured.height, primary.value()};
}

}  // namespace

// Writes two digits per channel, high half first: 37 is 2 * 16 + 5 and becomes "25". Alpha is left
// out.
std::string ScreenColor::hex() const {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text = "#";
    for (const std::uint8_t channel : {r, g, b}) {
        text += kDigits[channel >> 4];
        text += kDigits[channel & 15];
    }
    return text;
}

// Works in two passes, so a desktop that is too large is refused before the cost of capturing it.
// Nothing is returned for the monitors already captured when a later one fails.
Result<std::vector<CapturedFrame>> capture_all_monitors(MonitorSource& source) {
    auto listed = source.list_monitors();
    if (!listed) return fail("Failed to enumerate monitors: " + listed.error());
    auto& monitors = listed.value();
    if (monitors.empty()) return fail("No capturable monitors were found");
    if (monitors.size() > kMaxMonitors) return fail("Monitor count cannot exceed " + std::to_string(kMaxMonitors));
    std::uint64_t total = 0;
    for (const auto& monitor : monitors) {
        auto pixels = monitor_pixels(*monitor);
        if (!pixels) return fail(std::move(pixels).error());
        // Compares against the room left instead of adding first, because an unsigned sum would
        // wrap silently and could look small.
        if (pixels.value() > std::numeric_limits<std::uint64_t>::max() - total)
            return fail("Total monitor pixel count overflowed");
        total += pixels.value();
    }
    // Nine monitors of 3840 x 2160 make 74649600 pixels and are refused; eight make 66355200 and
    // pass.
    if (total > kMaxCapturePixels) return fail(limit_text("Total monitor pixel count exceeds the limit of "));
    std::vector<CapturedFrame> frames;
    std::uint64_t captured_total = 0;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        // The loop position becomes the frame's index, the rule `frame_for_monitor` checks.
        auto frame = capture_one(*monitors[i], i, captured_total);
        if (!frame) return fail(std::move(frame).error());
        frames.push_back(std::move(frame.value()));
    }
    return frames;
}

// The pointer refers into `frames`, so it is valid only while that vector lives and is not
// changed. The second test refuses a list whose frames were reordered or removed, rather than
// giving another monitor's image.
Result<const CapturedFrame*> frame_for_monitor(const std::vector<CapturedFrame>& frames, std::uint64_t index) {
    if (index >= frames.size() || frames[index].index != index) return fail("Monitor index is invalid");
    return &frames[index];
}

// The bounds are exclusive: in an image 1920 wide, x may be 0 to 1919. An empty image has no valid
// point.
Result<void> check_pick_point(const CapturedFrame& frame, std::uint32_t x, std::uint32_t y) {
    if (x >= frame.image_width || y >= frame.image_height)
        return fail("Color-picker coordinates are outside the monitor bounds");
    return {};
}

// The sum is taken in 64 bits, where it cannot overflow. A monitor left of the main one works too:
// origin -1920 and offset 100 give -1820. Origin 2147483600 and offset 100 give the maximum,
// 2147483647.
std::int32_t desktop_coordinate(std::int32_t origin, std::uint32_t offset) {
    const std::int64_t sum = std::int64_t{origin} + offset;
    if (sum > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(sum);  // never below the origin
}

// Takes a point in image pixels but returns it in desktop coordinates, next to the four channel
// bytes. The clipboard flag starts as false.
Result<ScreenColor> sample_pixel(const CapturedFrame& frame, std::uint32_t x, std::uint32_t y) {
    if (auto inside = check_pick_point(frame, x, y); !inside) return fail(std::move(inside).error());
    // Rows follow one another without padding: in an image 1920 wide, x 5 and y 2 give pixel 2 *
    // 1920 + 5 = 3845, whose bytes start at 15380.
    const std::uint64_t pixel = std::uint64_t{y} * frame.image_width + x;
    if (pixel > (std::uint64_t{1} << 62) - 1 || frame.pixels.size() < pixel * 4 + 4)
        return fail("Screen pixel buffer is incomplete");
    const std::uint8_t* p = frame.pixels.data() + pixel * 4;
    return ScreenColor{desktop_coordinate(frame.origin_x, x), desktop_coordinate(frame.origin_y, y), p[0], p[1], p[2],
                       p[3], false};
}

Result<void> validate_capture_selection(const CapturedFrame& frame, std::uint32_t x, std::uint32_t y,
                                        std::uint32_t width, std::uint32_t height) {
    if (width < kMinSelectionSide || height < kMinSelectionSide)
        return fail("Capture selection width and height must be at least " + std::to_string(kMinSelectionSide));
    // The edges are exclusive and computed in 64 bits, so x 4294967295 with width 2 is seen as
    // 4294967297 instead of wrapping to 1. A selection may touch the image's edge: x 1900 with
    // width 20 fits an image 1920 wide.
    const std::uint64_t right = std::uint64_t{x} + width, bottom = std::uint64_t{y} + height;
    if (right > std::numeric_limits<std::uint32_t>::max()) return fail("Capture selection X coordinate overflowed");
    if (bottom > std::numeric_limits<std::uint32_t>::max()) return fail("Capture selection Y coordinate overflowed");
    if (right > frame.image_width || bottom > frame.image_height)
        return fail("Capture selection is outside the monitor bounds");
    return {};
}

// Copies the selection row by row into a tightly packed RGBA buffer. A width running past the
// image's right edge would take pixels from the start of the next row without an error, so the
// selection must be validated against the same frame beforehand.
Result<std::vector<std::uint8_t>> crop_frame(const CapturedFrame& frame, std::uint32_t x, std::uint32_t y,
                                             std::uint32_t width, std::uint32_t height) {
    // 32-bit sides make products of up to 66 bits: each is checked.
    const unsigned __int128 bytes = static_cast<unsigned __int128>(width) * 4 * height;
    if (bytes > std::numeric_limits<std::uint64_t>::max()) return fail("Capture byte count overflowed");
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(bytes));
    const std::uint64_t row_bytes = std::uint64_t{frame.image_width} * 4;
    // The row counter is 64-bit so that y + height cannot wrap. For an image 1920 wide, x 10,
    // width 4 and row 3 give start 3 * 7680 + 40 = 23080 and end 23096.
    for (std::uint64_t row = y; row < std::uint64_t{y} + height; ++row) {
        const unsigned __int128 start = static_cast<unsigned __int128>(row) * row_bytes + std::uint64_t{x} * 4;
        if (start > std::numeric_limits<std::uint64_t>::max()) return fail("Capture crop coordinates overflowed");
        const unsigned __int128 end = start + std::uint64_t{width} * 4;
        if (end > std::numeric_limits<std::uint64_t>::max()) return fail("Capture crop row boundary overflowed");
        // This must precede the copy, since iterators past the end of the buffer are undefined
        // behaviour.
        if (end > frame.pixels.size()) return fail("Screen frame data is incomplete");
        out.insert(out.end(), frame.pixels.begin() + static_cast<std::ptrdiff_t>(start),
                   frame.pixels.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
}

// The colour goes out in several forms: `rgb` is one packed number, `hex` the same three channels
// as text, and `rgba` an array with alpha. For 37, 99, 235 these are 2450411, "#2563EB" and the
// three values followed by alpha.
std::string screen_color_json(const ScreenColor& color) {
    boost::json::object record;
    record["x"] = color.x;
    record["y"] = color.y;
    record["r"] = color.r;
    record["g"] = color.g;
    record["b"] = color.b;
    record["a"] = color.a;
    record["rgb"] = color.rgb();
    record["hex"] = color.hex();
    record["rgba"] = boost::json::array{color.r, color.g, color.b, color.a};
    record["clipboard"] = color.clipboard;
    return boost::json::serialize(record);
}

// Describes the captured area only; the pixels are not part of the record.
std::string screen_capture_result_json(const ScreenCaptureResult& result) {
    boost::json::object record;
    record["x"] = result.x;
    record["y"] = result.y;
    record["width"] = result.width;
    record["height"] = result.height;
    record["clipboard"] = result.clipboard;
    return boost::json::serialize(record);
}

}  // namespace qv
