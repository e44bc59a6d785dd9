/*
 * Stands in for a real desktop with monitor records held in memory. Each listing wraps copies of
 * the records in monitors whose reads answer from the record, or fail with the text kept under
 * that read's name. The monitors count their captures in the source's own counter through a
 * reference, so the source must outlive them.
 */
#include "filled_monitors.h"

namespace qv {

namespace {

class Filled final : public ScreenMonitor {
public:
    Filled(FilledMonitor monitor, int& captures) : m_(std::move(monitor)), captures_(captures) {}
    Result<std::int32_t> x() override { return or_failure("x", m_.x); }
    Result<std::int32_t> y() override { return or_failure("y", m_.y); }
    Result<std::uint32_t> width() override { return or_failure("width", m_.width); }
    Result<std::uint32_t> height() override { return or_failure("height", m_.height); }
    Result<double> scale_factor() override { return or_failure("scale", m_.scale); }
    Result<bool> is_primary() override { return or_failure("primary", m_.primary); }
    Result<MonitorImage> capture() override {
        // An injected failure returns before the count goes up, so only captures that give an
        // image are counted.
        if (auto failure = m_.failures.find("capture"); failure != m_.failures.end()) return fail(failure->second);
        ++captures_;
        // A given image wins over the geometry, so its size may differ from the width and height
        // the monitor reports.
        if (m_.image) return *m_.image;
        return filled_image(m_.width, m_.height, m_.colour);
    }

private:
    template <class T>
    Result<T> or_failure(const std::string& read, T value) {
        // The key is the name passed in, not the method's: scale_factor() fails under "scale" and
        // is_primary() under "primary".
        if (auto failure = m_.failures.find(read); failure != m_.failures.end()) return fail(failure->second);
        return value;
    }
    FilledMonitor m_;
    int& captures_;
};

}  // namespace

FilledMonitor filled_monitor(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height, bool primary,
                             std::optional<MonitorImage> image, std::uint32_t colour) {
    FilledMonitor monitor;
    monitor.x = x;
    monitor.y = y;
    monitor.width = width;
    monitor.height = height;
    monitor.primary = primary;
    monitor.image = std::move(image);
    monitor.colour = colour;
    return monitor;
}

MonitorImage filled_image(std::uint32_t width, std::uint32_t height, std::uint32_t rgba) {
    MonitorImage image{width, height, {}};
    image.pixels.reserve(std::size_t{width} * height * 4);
    // Widening before the multiplication keeps a large pixel count from wrapping at 32 bits. The
    // top byte goes first, so 0xff8000ff becomes ff 80 00 ff.
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i)
        for (int shift : {24, 16, 8, 0}) image.pixels.push_back(static_cast<std::uint8_t>(rgba >> shift));
    return image;
}

Result<std::vector<std::unique_ptr<ScreenMonitor>>> FilledMonitorSource::list_monitors() {
    if (list_failure) return fail(*list_failure);
    std::vector<std::unique_ptr<ScreenMonitor>> listed;
    for (const FilledMonitor& monitor : monitors_) listed.push_back(std::make_unique<Filled>(monitor, captures));
    return listed;
}

}  // namespace qv
