// The window commands' rules that need no window: geometry read in physical
// pixels turned into the page's logical pixels, background colours, close
// modes and resize edges.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/commands/api_state.h"
#include "lang/result.h"

namespace qv {

// physical / scale, rounded half away from zero and saturated to the type;
// not a number gives 0.
std::int32_t logical_position(double physical, double scale);
std::uint32_t logical_size(double physical, double scale);

struct WindowArea {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// A rectangle as the toolkit reports it, in physical pixels.
struct PhysicalRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

WindowArea logical_area(const PhysicalRect& rect, double scale);

struct WindowPlacement {
    WindowArea frame;  // the whole window
    double scale_factor = 1;
    WindowArea content_area;
    WindowArea work_area;
};

// {x, y, width, height, scale_factor, content_area, work_area}
std::string window_placement_json(const WindowPlacement& placement);

struct BackgroundColor {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 255;
};

// "#RRGGBB" after trimming, either case.
Result<BackgroundColor> parse_background_color(std::string_view text);

// "exit", "hide" or "tray" after trimming.
Result<CloseMode> parse_close_mode(std::string_view text);

enum class ResizeEdge { Top, Bottom, Left, Right, TopLeft, TopRight, BottomLeft, BottomRight };

// "top", "bottom_left" ... after trimming.
Result<ResizeEdge> parse_resize_edge(std::string_view text);

Result<void> check_window_size(std::uint32_t width, std::uint32_t height);

}  // namespace qv
