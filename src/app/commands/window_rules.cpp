/*
 * Turns window geometry from physical to logical pixels, writes a placement as JSON and checks the
 * texts and sizes a page sends. Nothing here touches a window or keeps state, so each function
 * depends on its arguments alone. The conversions share one rounding and clamping helper, and the
 * JSON writer takes areas that are already logical. The parsers trim their text first and answer a
 * failure instead of falling back to a default.
 */
#include "app/commands/window_rules.h"

#include <array>
#include <cmath>
#include <limits>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "lang/white_space.h"

namespace qv {

namespace {

template <class T>
T saturated(double physical, double scale) {
    const double value = std::round(physical / scale);  // halves away from zero
    // A zero `physical` over a zero `scale` is not a number; it would pass both comparisons below
    // and reach a cast that is undefined for it.
    if (std::isnan(value)) return 0;
    // Clamping comes before the cast because converting an out-of-range double to an integer is
    // undefined. With scale 2, -3 gives -1.5 and rounds to -2: a position stays -2, a size becomes
    // 0.
    if (value <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (value >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

// The value 0 to 15 of one digit, or -1, which callers must test before doing arithmetic with it.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

boost::json::object area_json(const WindowArea& area) {
    boost::json::object out;
    out["x"] = area.x;
    out["y"] = area.y;
    out["width"] = area.width;
    out["height"] = area.height;
    return out;
}

}  // namespace

std::int32_t logical_position(double physical, double scale) { return saturated<std::int32_t>(physical, scale); }

std::uint32_t logical_size(double physical, double scale) { return saturated<std::uint32_t>(physical, scale); }

WindowArea logical_area(const PhysicalRect& rect, double scale) {
    // Each field is rounded by itself, so x + width may differ from the rounded right edge: x 1
    // and width 1 at scale 2 both become 1, though the edge at 2 would become 1.
    return {logical_position(rect.x, scale), logical_position(rect.y, scale), logical_size(rect.width, scale),
            logical_size(rect.height, scale)};
}

std::string window_placement_json(const WindowPlacement& placement) {
    // The frame's four fields sit at the top level of the record; the other two areas are nested
    // objects.
    boost::json::object out = area_json(placement.frame);
    out["scale_factor"] = placement.scale_factor;
    out["content_area"] = area_json(placement.content_area);
    out["work_area"] = area_json(placement.work_area);
    return boost::json::serialize(out);
}

Result<BackgroundColor> parse_background_color(std::string_view text) {
    const std::string_view color = trim_white_space(text);
    std::array<int, 3> channels{};
    bool valid = color.size() == 7 && color[0] == '#';
    // `valid` in the condition keeps a text of the wrong length from being indexed. In "#1aF0ff"
    // the first pass reads '1' and 'a', giving 1 * 16 + 10 = 26.
    for (std::size_t i = 0; valid && i < 3; ++i) {
        const int high = hex_digit(color[1 + 2 * i]);
        const int low = hex_digit(color[2 + 2 * i]);
        valid = high >= 0 && low >= 0;
        channels[i] = high * 16 + low;
    }
    if (!valid) return fail("Window background color must use #RRGGBB format");
    return BackgroundColor{static_cast<std::uint8_t>(channels[0]), static_cast<std::uint8_t>(channels[1]),
                           static_cast<std::uint8_t>(channels[2]), 255};
}

Result<CloseMode> parse_close_mode(std::string_view text) {
    const std::string_view mode = trim_white_space(text);
    if (mode == "exit") return CloseMode::Exit;
    if (mode == "hide") return CloseMode::Hide;
    if (mode == "tray") return CloseMode::Tray;
    return fail("Unsupported close mode: " + std::string(mode));
}

Result<ResizeEdge> parse_resize_edge(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, ResizeEdge>, 8> kEdges = {{
        {"top", ResizeEdge::Top},
        {"bottom", ResizeEdge::Bottom},
        {"left", ResizeEdge::Left},
        {"right", ResizeEdge::Right},
        {"top_left", ResizeEdge::TopLeft},
        {"top_right", ResizeEdge::TopRight},
        {"bottom_left", ResizeEdge::BottomLeft},
        {"bottom_right", ResizeEdge::BottomRight},
    }};
    const std::string_view edge = trim_white_space(text);
    // The match is exact and case-sensitive, so "Top" is refused.
    for (const auto& [name, value] : kEdges)
        if (name == edge) return value;
    return fail("Unsupported resize direction: " + std::string(edge));
}

Result<void> check_window_size(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) return fail("Window width and height must be greater than 0");
    return {};
}

}  // namespace qv
