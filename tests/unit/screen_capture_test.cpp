// Capturing every monitor within the limits, and reading, checking and
// cropping the captured images, on desktops the tests fill.
#include <gtest/gtest.h>

#include <cmath>

#include <boost/json.hpp>

#include "app/commands/screen_capture.h"
#include "filled_monitors.h"

namespace qv {
namespace {

// Tries the capture of a whole desktop and the work on its frames without a real screen.
// capture_all_monitors first reads and checks the monitors and then captures them in a second
// pass, so a desktop refused in the first costs no capture. The later tests build frames by hand
// and sample, select, crop or look them up. The image made here is 2 by 2 whatever size its
// monitor claims, which keeps the tests of huge desktops cheap.
MonitorImage tiny() { return filled_image(2, 2, 0x010203ffu); }

TEST(ScreenCapture, CapturesEveryMonitorInOrder) {
    // The monitors claim sizes far from their 2 by 2 images, so a frame that mixed up monitor and
    // image size would show.
    FilledMonitorSource source({filled_monitor(-1920, 0, 1920, 1080, false, tiny()), filled_monitor(0, 0, 2560, 1440, true, tiny())});
    auto frames = capture_all_monitors(source);
    ASSERT_TRUE(frames) << frames.error();
    ASSERT_EQ(frames->size(), 2u);
    const CapturedFrame& left = frames.value()[0];
    EXPECT_EQ(left.index, 0u);
    EXPECT_EQ(left.origin_x, -1920);
    EXPECT_EQ(left.overlay_x, -1920);
    EXPECT_EQ(left.monitor_width, 1920u);
    EXPECT_EQ(left.image_width, 2u);
    EXPECT_FALSE(left.primary);
    EXPECT_EQ(frames.value()[1].index, 1u);
    EXPECT_TRUE(frames.value()[1].primary);
}

TEST(ScreenCapture, RefusesBeforeCapturingAnything) {
    struct Case {
        std::vector<FilledMonitor> monitors;
        std::string message;
    };
    std::vector<Case> cases;
    cases.push_back({std::vector<FilledMonitor>(17, FilledMonitor{}), "Monitor count cannot exceed 16"});
    cases.push_back({{}, "No capturable monitors were found"});
    // 8192 × 8192 is 64 Mi pixels: one pixel more is past the limit.
    cases.push_back({{filled_monitor(0, 0, 8192, 8192, true, tiny()), filled_monitor(8192, 0, 1, 1, false, tiny())},
                     "Total monitor pixel count exceeds the limit of 67108864"});
    FilledMonitor unreadable;
    unreadable.failures["height"] = "gone";
    cases.push_back({{FilledMonitor{}, unreadable}, "Failed to read monitor height: gone"});
    for (Case& c : cases) {
        FilledMonitorSource source(c.monitors);
        auto frames = capture_all_monitors(source);
        ASSERT_FALSE(frames);
        EXPECT_EQ(frames.error(), c.message);
        // This also holds where the first monitor is fine and the second is not: the whole list is
        // checked before the first capture.
        EXPECT_EQ(source.captures, 0);
    }
    FilledMonitorSource unlisted({FilledMonitor{}});
    unlisted.list_failure = "no RandR";
    EXPECT_EQ(capture_all_monitors(unlisted).error(), "Failed to enumerate monitors: no RandR");
}

TEST(ScreenCapture, ExactlyTheLimitIsCaptured) {
    // Two times 8192 × 4096 is 67108864 pixels, the limit itself, which is still allowed.
    FilledMonitorSource source({filled_monitor(0, 0, 8192, 4096, true, tiny()), filled_monitor(8192, 0, 8192, 4096, false, tiny())});
    auto frames = capture_all_monitors(source);
    ASSERT_TRUE(frames) << frames.error();
    EXPECT_EQ(source.captures, 2);
}

TEST(ScreenCapture, SecondPassFailures) {
    struct Case {
        FilledMonitor monitor;
        std::string message;
    };
    FilledMonitor nan_scale;
    // NaN compares false with every number, so a plain test for scale <= 0 would let it through.
    nan_scale.scale = std::nan("");
    FilledMonitor zero_scale;
    zero_scale.scale = 0;
    FilledMonitor short_image;
    // 4 × 4 pixels of 4 bytes need 64 bytes; this is one short.
    short_image.image = MonitorImage{4, 4, std::vector<std::uint8_t>(63)};
    FilledMonitor oversized;  // the capture gives more than the monitor said
    // 8192 × 8193 is 67117056, past the limit. The pixels are empty too, yet the limit is what
    // gets reported, so the count is checked before the data.
    oversized.image = MonitorImage{8192, 8193, {}};
    FilledMonitor failing;
    failing.failures["capture"] = "BadMatch";
    FilledMonitor no_x;
    no_x.failures["x"] = "lost";
    FilledMonitor no_primary;
    no_primary.failures["primary"] = "lost";
    const std::vector<Case> cases = {
        {nan_scale, "Monitor scale factor is invalid"},
        {zero_scale, "Monitor scale factor is invalid"},
        {short_image, "Screen capture returned incomplete RGBA data"},
        {oversized, "Total captured-frame pixel count exceeds the limit of 67108864"},
        {failing, "Failed to capture the monitor: BadMatch"},
        {no_x, "Failed to read monitor X coordinate: lost"},
        {no_primary, "Failed to read primary-monitor state: lost"},
    };
    for (const Case& c : cases) {
        // A good monitor comes first, so the failure of the second must give an error and no
        // partial list.
        FilledMonitorSource source({FilledMonitor{}, c.monitor});
        auto frames = capture_all_monitors(source);
        ASSERT_FALSE(frames) << c.message;
        EXPECT_EQ(frames.error(), c.message);
    }
}

CapturedFrame frame_of(MonitorImage image, std::int32_t x = 0, std::int32_t y = 0) {
    CapturedFrame frame;
    frame.image_width = image.width;
    frame.image_height = image.height;
    frame.monitor_width = image.width;
    frame.monitor_height = image.height;
    frame.pixels = std::move(image.pixels);
    frame.origin_x = x;
    frame.origin_y = y;
    return frame;
}

// A 4 × 4 image whose pixel (x, y) is (x, y, x + y, 200).
CapturedFrame numbered_frame(std::int32_t origin_x = 0) {
    // The pixels differ, so a crop shows where it was taken: (2, 1) starts at byte (1 * 4 + 2) * 4
    // = 24 and holds 2, 1, 3, 200.
    MonitorImage image{4, 4, {}};
    for (std::uint8_t y = 0; y < 4; ++y)
        for (std::uint8_t x = 0; x < 4; ++x) image.pixels.insert(image.pixels.end(), {x, y, std::uint8_t(x + y), 200});
    return frame_of(std::move(image), origin_x);
}

TEST(ScreenCapture, SamplesPixelsAsTheirColours) {
    const CapturedFrame orange = frame_of(filled_image(3, 3, 0xff8000ffu));
    auto color = sample_pixel(orange, 2, 2);
    ASSERT_TRUE(color) << color.error();
    EXPECT_EQ(color->rgb(), 16744448u);
    EXPECT_EQ(color->hex(), "#FF8000");
    EXPECT_EQ(sample_pixel(orange, 3, 0).error(), "Color-picker coordinates are outside the monitor bounds");
    EXPECT_EQ(sample_pixel(orange, 0, 3).error(), "Color-picker coordinates are outside the monitor bounds");

    // The small channels check the leading zeros in the hex text. 0x0a0b0c is 658188; the alpha
    // 0x7f appears as 127 but stays out of rgb and hex.
    const CapturedFrame dark = frame_of(filled_image(1, 1, 0x0a0b0c7fu));
    EXPECT_EQ(boost::json::parse(screen_color_json(sample_pixel(dark, 0, 0).value())),
              boost::json::parse(R"({"x":0,"y":0,"r":10,"g":11,"b":12,"a":127,"rgb":658188,"hex":"#0A0B0C",)"
                                 R"("rgba":[10,11,12,127],"clipboard":false})"));

    CapturedFrame left = frame_of(filled_image(30, 30, 0x000000ffu), -1920, 0);
    EXPECT_EQ(sample_pixel(left, 10, 20)->x, -1910);
    EXPECT_EQ(sample_pixel(left, 10, 20)->y, 20);
    // 2147483640 + 20 does not fit a signed 32-bit coordinate and stops at the largest value
    // instead of wrapping round.
    CapturedFrame far = frame_of(filled_image(30, 30, 0x000000ffu), 2147483640, 0);
    EXPECT_EQ(sample_pixel(far, 20, 0)->x, 2147483647);

    CapturedFrame truncated = frame_of(filled_image(4, 4, 0));
    // With 60 of 64 bytes, the last pixel is inside the bounds but has no data.
    truncated.pixels.resize(60);
    EXPECT_EQ(sample_pixel(truncated, 3, 3).error(), "Screen pixel buffer is incomplete");
}

TEST(ScreenCapture, ChecksSelectionsInOrder) {
    const CapturedFrame frame = numbered_frame();
    struct Case {
        std::uint32_t x, y, width, height;
        const char* message;  // null: accepted
    };
    // Where a selection breaks several rules, the first in order is reported: 1 by 50 is both too
    // narrow and too tall, and the minimum size wins. 4294967295 + 2 would wrap to 1 in 32 bits
    // and pass for a position inside, hence overflow is told before the bounds.
    const Case cases[] = {
        {0, 0, 2, 2, nullptr},
        {2, 2, 2, 2, nullptr},  // ends exactly at the right and bottom edges
        {0, 0, 1, 50, "Capture selection width and height must be at least 2"},
        {4294967295u, 0, 2, 2, "Capture selection X coordinate overflowed"},
        {0, 4294967295u, 2, 2, "Capture selection Y coordinate overflowed"},
        {3, 0, 2, 2, "Capture selection is outside the monitor bounds"},
        {0, 1, 2, 4, "Capture selection is outside the monitor bounds"},
    };
    for (const Case& c : cases) {
        auto checked = validate_capture_selection(frame, c.x, c.y, c.width, c.height);
        EXPECT_EQ(checked.ok() ? "" : checked.error(), c.message ? c.message : "") << c.x << "," << c.y;
    }
}

TEST(ScreenCapture, CropsWholeRowSlices) {
    const CapturedFrame frame = numbered_frame();
    auto cropped = crop_frame(frame, 1, 1, 2, 2);
    ASSERT_TRUE(cropped) << cropped.error();
    const std::vector<std::uint8_t> expected = {1, 1, 2, 200, 2, 1, 3, 200, 1, 2, 3, 200, 2, 2, 4, 200};
    EXPECT_EQ(cropped.value(), expected);
    CapturedFrame truncated = numbered_frame();
    // 40 bytes are two and a half rows of 16. The slice of row 2, bytes 32 to 39, is still there;
    // that of row 3, from byte 48, is not.
    truncated.pixels.resize(40);
    EXPECT_EQ(crop_frame(truncated, 0, 2, 2, 2).error(), "Screen frame data is incomplete");
}

TEST(ScreenCapture, FindsFramesByMonitorIndex) {
    std::vector<CapturedFrame> frames(2);
    frames[1].index = 1;
    EXPECT_EQ(frame_for_monitor(frames, 1).value(), &frames[1]);
    EXPECT_EQ(frame_for_monitor(frames, 2).error(), "Monitor index is invalid");
    // The frame still sits at position 1, but its own index now says 5, so its position alone does
    // not find it.
    frames[1].index = 5;
    EXPECT_EQ(frame_for_monitor(frames, 1).error(), "Monitor index is invalid");
    EXPECT_EQ(screen_capture_result_json({-5, 6, 7, 8, true}), R"({"x":-5,"y":6,"width":7,"height":8,"clipboard":true})");
}

}  // namespace
}  // namespace qv
