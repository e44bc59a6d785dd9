/*
 * Lists the monitors of an X display and captures their pixels. A listing opens one connection,
 * reads the monitor records through it, and gives each listed monitor a share of it. Sizes and
 * positions are answered from the record taken at listing time; only a capture goes back to the
 * display.
 */
#include "app/system/x11_monitors.h"

#include "platform/x11/x11_screen.h"

namespace qv {

namespace {

// X has no scale per monitor: RandR's sizes are physical pixels already.
class X11ScreenMonitor final : public ScreenMonitor {
public:
    X11ScreenMonitor(std::shared_ptr<X11Screen> screen, X11Monitor monitor)
        : screen_(std::move(screen)), monitor_(monitor) {}
    Result<std::int32_t> x() override { return monitor_.x; }
    Result<std::int32_t> y() override { return monitor_.y; }
    Result<std::uint32_t> width() override { return monitor_.width; }
    Result<std::uint32_t> height() override { return monitor_.height; }
    Result<double> scale_factor() override { return 1.0; }
    Result<bool> is_primary() override { return monitor_.primary; }
    Result<MonitorImage> capture() override {
        X11Image image;
        std::string error;
        if (!screen_->capture(monitor_, image, error)) return fail(std::move(error));
        return MonitorImage{image.width, image.height, std::move(image.rgba)};
    }

private:
    // Shared by the monitors of one listing, so the connection lives until the last of them is
    // gone.
    std::shared_ptr<X11Screen> screen_;
    X11Monitor monitor_;
};

class X11MonitorSource final : public MonitorSource {
public:
    Result<std::vector<std::unique_ptr<ScreenMonitor>>> list_monitors() override {
        std::string error;
        std::shared_ptr<X11Screen> screen = X11Screen::open(error);
        // A failure to open or to read ends the listing with its text; a successful read of no
        // monitors gives an empty list.
        if (!screen) return fail(std::move(error));
        std::vector<X11Monitor> monitors;
        if (!screen->monitors(monitors, error)) return fail(std::move(error));
        std::vector<std::unique_ptr<ScreenMonitor>> listed;
        for (const X11Monitor& monitor : monitors) listed.push_back(std::make_unique<X11ScreenMonitor>(screen, monitor));
        return listed;
    }
};

}  // namespace

std::unique_ptr<MonitorSource> x11_monitor_source() { return std::make_unique<X11MonitorSource>(); }

}  // namespace qv
