// The window commands' rules that need no window: logical pixels from
// physical ones, background colours, close modes, resize edges, sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/json/parse.hpp>

#include "app/commands/window_rules.h"

namespace qv {
namespace {

TEST(WindowRules, PhysicalPixelsRoundHalfAwayFromZeroAndSaturate) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Position and size share the division and the rounding but not the range: a position is
    // signed, while a size stops at 0 from below.
    struct Case {
        double physical, scale;
        std::int32_t position;
        std::uint32_t size;
    };
    // 301 / 1.5 is 200.67 and gives 201. -2.5 gives position -3 but size 0. Dividing 10 by a scale
    // of 0 yields infinity, which ends at the upper limits, and NaN becomes 0. The lowest position
    // is written as a subtraction because 2147483648 does not fit an int.
    for (const Case& c : std::initializer_list<Case>{
             {301, 1.5, 201, 201},
             {150, 1.5, 100, 100},
             {2.5, 1, 3, 3},
             {-2.5, 1, -3, 0},
             {-0.4, 1, 0, 0},
             {1e300, 1, 2147483647, 4294967295u},
             {-1e300, 1, -2147483647 - 1, 0},
             {4294967295.4, 1, 2147483647, 4294967295u},
             {nan, 1, 0, 0},
             {10, 0, 2147483647, 4294967295u},
             {inf, 2, 2147483647, 4294967295u},
         }) {
        EXPECT_EQ(logical_position(c.physical, c.scale), c.position) << c.physical << " / " << c.scale;
        EXPECT_EQ(logical_size(c.physical, c.scale), c.size) << c.physical << " / " << c.scale;
    }
}

TEST(WindowRules, PlacementIsOneRecordInItsFieldOrder) {
    WindowPlacement p;
    // Only the frame is converted here: 301, 150, 1200 and 900 divided by 1.5 give 201, 100, 800
    // and 600. The other two areas are written out as they were set.
    p.frame = logical_area({301, 150, 1200, 900}, 1.5);
    p.scale_factor = 1.5;
    p.content_area = {205, 130, 790, 570};
    p.work_area = {0, 0, 1280, 800};
    const std::string json = window_placement_json(p);
    // Comparing parsed objects ignores the order of their keys, so the order is checked on the
    // text itself, here and in the last line.
    EXPECT_EQ(json.substr(0, json.find(",\"scale_factor\"")), R"({"x":201,"y":100,"width":800,"height":600)");
    EXPECT_EQ(boost::json::parse(json), boost::json::parse(R"({"x":201,"y":100,"width":800,"height":600,
        "scale_factor":1.5,"content_area":{"x":205,"y":130,"width":790,"height":570},
        "work_area":{"x":0,"y":0,"width":1280,"height":800}})"));
    EXPECT_LT(json.find("content_area"), json.find("work_area"));
}

TEST(WindowRules, BackgroundColoursAreHashAndThreeHexPairs) {
    auto color = parse_background_color(" #1a2B3c ");
    ASSERT_TRUE(color) << color.error();
    EXPECT_EQ(color->red, 0x1a);
    EXPECT_EQ(color->green, 0x2b);
    EXPECT_EQ(color->blue, 0x3c);
    EXPECT_EQ(color->alpha, 255);
    // "#+1+2+3" has the right length but would get past a number parser that takes signs. The one
    // with \xc3\xa9 is seven bytes long, as a valid colour is, without being all hex digits. Its
    // literal is split so that 45 is not read as part of the \xa9 escape.
    for (const char* bad : {"#12345", "123456#", "#+1+2+3", "#12\xc3\xa9" "45", "#1234567", "", "#GG0000", "1a2b3c"}) {
        auto refused = parse_background_color(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(), "Window background color must use #RRGGBB format");
    }
}

TEST(WindowRules, CloseModesAndEdgesAreExactAfterTrimming) {
    EXPECT_EQ(parse_close_mode(" hide ").value(), CloseMode::Hide);
    EXPECT_EQ(parse_close_mode("exit").value(), CloseMode::Exit);
    EXPECT_EQ(parse_close_mode("tray").value(), CloseMode::Tray);
    // The error quotes the trimmed text, and trimming does not make the match case-insensitive.
    EXPECT_EQ(parse_close_mode(" Hide ").error(), "Unsupported close mode: Hide");
    EXPECT_EQ(parse_resize_edge(" top_left ").value(), ResizeEdge::TopLeft);
    EXPECT_EQ(parse_resize_edge("bottom_right").value(), ResizeEdge::BottomRight);
    EXPECT_EQ(parse_resize_edge("top-left").error(), "Unsupported resize direction: top-left");
    EXPECT_EQ(check_window_size(1, 0).error(), "Window width and height must be greater than 0");
    EXPECT_TRUE(check_window_size(1, 1));
}

}  // namespace
}  // namespace qv
