// A desktop of the test's own for the screen capture: monitors with given
// geometry, images of one colour, and failures where a test puts them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/screen_capture.h"

namespace qv {

struct FilledMonitor {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 4, height = 4;
    double scale = 1.0;
    bool primary = false;
    std::optional<MonitorImage> image;    // none: width × height of `colour`
    std::uint32_t colour = 0xff8000ffu;  // RGBA
    std::map<std::string, std::string> failures;  // read name ("x", "capture", ...) to the facility's text
};

class FilledMonitorSource : public MonitorSource {
public:
    explicit FilledMonitorSource(std::vector<FilledMonitor> monitors) : monitors_(std::move(monitors)) {}
    std::optional<std::string> list_failure;
    int captures = 0;  // images read so far

    Result<std::vector<std::unique_ptr<ScreenMonitor>>> list_monitors() override;

private:
    std::vector<FilledMonitor> monitors_;
};

// A monitor at (x, y) of width × height.
FilledMonitor filled_monitor(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height, bool primary,
                             std::optional<MonitorImage> image = std::nullopt, std::uint32_t colour = 0xff8000ffu);

// Pixels of one RGBA colour.
MonitorImage filled_image(std::uint32_t width, std::uint32_t height, std::uint32_t rgba);

}  // namespace qv
