// The screen tools' images: every monitor captured once, within the pixel
// limits, and the routines that read a pixel, check a selection and crop it
// from those images, with the records the page receives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lang/result.h"

namespace qv {

struct MonitorImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // RGBA, rows top-down
};

// One monitor of the desktop: each value read on its own, each read able to
// fail with the facility's text.
class ScreenMonitor {
public:
    virtual ~ScreenMonitor() = default;
    virtual Result<std::int32_t> x() = 0;
    virtual Result<std::int32_t> y() = 0;
    virtual Result<std::uint32_t> width() = 0;   // physical pixels
    virtual Result<std::uint32_t> height() = 0;  // physical pixels
    virtual Result<double> scale_factor() = 0;
    virtual Result<bool> is_primary() = 0;
    virtual Result<MonitorImage> capture() = 0;
};

// Where the monitors come from: the X server, or a desktop a test fills.
class MonitorSource {
public:
    virtual ~MonitorSource() = default;
    virtual Result<std::vector<std::unique_ptr<ScreenMonitor>>> list_monitors() = 0;
};

struct CapturedFrame {
    std::vector<std::uint8_t> pixels;  // RGBA, rows top-down
    std::uint64_t index = 0;
    std::int32_t origin_x = 0;
    std::int32_t origin_y = 0;
    std::int32_t overlay_x = 0;
    std::int32_t overlay_y = 0;
    std::uint32_t monitor_width = 0;
    std::uint32_t monitor_height = 0;
    std::uint32_t image_width = 0;
    std::uint32_t image_height = 0;
    bool primary = false;
};

struct ScreenColor {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    bool clipboard = false;

    std::uint32_t rgb() const { return std::uint32_t{r} << 16 | std::uint32_t{g} << 8 | b; }
    std::string hex() const;  // "#RRGGBB", upper case
};

struct ScreenCaptureResult {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool clipboard = false;
};

inline constexpr std::size_t kMaxMonitors = 16;
inline constexpr std::uint64_t kMaxCapturePixels = 67108864;
inline constexpr std::uint32_t kMinSelectionSide = 2;

// Every monitor in enumeration order; the desktop's size is checked before
// any pixel is read. The first failure ends it.
Result<std::vector<CapturedFrame>> capture_all_monitors(MonitorSource& source);

Result<const CapturedFrame*> frame_for_monitor(const std::vector<CapturedFrame>& frames, std::uint64_t index);
Result<void> check_pick_point(const CapturedFrame& frame, std::uint32_t x, std::uint32_t y);
Result<ScreenColor> sample_pixel(const CapturedFrame& frame, std::uint32_t x, std::uint32_t y);
Result<void> validate_capture_selection(const CapturedFrame& frame, std::uint32_t x, std::uint32_t y,
                                        std::uint32_t width, std::uint32_t height);
Result<std::vector<std::uint8_t>> crop_frame(const CapturedFrame& frame, std::uint32_t x, std::uint32_t y,
                                             std::uint32_t width, std::uint32_t height);

// A point of the frame's image in desktop coordinates, saturated to 32 bits.
std::int32_t desktop_coordinate(std::int32_t origin, std::uint32_t offset);

std::string screen_color_json(const ScreenColor& color);
std::string screen_capture_result_json(const ScreenCaptureResult& result);

}  // namespace qv
