/*
 * Reads the monitor layout and the pixels of the X screen over a connection of its own. A caller
 * opens the screen, asks for the monitors and passes one of them to the capture, which fetches
 * that part of the root window and converts it to RGBA. Failed requests come back as error texts,
 * because the connection keeps its X errors instead of ending the program. The class takes no lock
 * around its connection.
 */
#include "platform/x11/x11_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include "platform/x11/x11_errors.h"

namespace qv {

namespace {

// The shift of a mask of eight contiguous bits, or -1.
int channel_shift(std::uint32_t mask) {
    // A mask of 0xff0000 gives 16; a ten-bit channel such as 0x3ff00000 matches no shift, nor does
    // an empty mask, and both give -1.
    for (int shift = 0; shift <= 24; ++shift)
        if (mask == (0xffu << shift)) return shift;
    return -1;
}

std::string error_or(Display* display, const char* otherwise) {
    // The round trip lets the server's outstanding errors arrive before the kept one is taken;
    // `otherwise` serves when there was none.
    XSync(display, False);
    if (auto error = x11_take_error(display)) return error->text;
    return otherwise;
}

}  // namespace

bool x11_pixels_to_rgba(const unsigned char* data, std::uint32_t width, std::uint32_t height,
                        std::uint32_t bytes_per_line, const X11PixelLayout& layout, std::vector<std::uint8_t>& out) {
    const int red = channel_shift(layout.red_mask), green = channel_shift(layout.green_mask),
              blue = channel_shift(layout.blue_mask);
    // The row size is compared in 64 bits, since width * 4 would wrap in 32 from a width of 2^30
    // on. A refusal leaves `out` untouched.
    if (layout.bits_per_pixel != 32 || red < 0 || green < 0 || blue < 0 || bytes_per_line < std::uint64_t{width} * 4)
        return false;
    out.resize(std::size_t{width} * height * 4);
    std::uint8_t* target = out.data();
    for (std::uint32_t row = 0; row < height; ++row) {
        // Rows start bytes_per_line apart, which may include padding: with 3 pixels and 16 bytes
        // per line, row 1 starts at byte 16, not 12.
        const unsigned char* source = data + std::size_t{row} * bytes_per_line;
        for (std::uint32_t column = 0; column < width; ++column, source += 4, target += 4) {
            // Built from single bytes, so the result does not depend on this machine's byte order.
            // The bytes 33 22 11 00 (hex), least significant first, make 0x00112233, and with the
            // default masks red is 0x11, green 0x22 and blue 0x33.
            const std::uint32_t pixel =
                layout.msb_first
                    ? std::uint32_t{source[0]} << 24 | std::uint32_t{source[1]} << 16 | std::uint32_t{source[2]} << 8 | source[3]
                    : std::uint32_t{source[3]} << 24 | std::uint32_t{source[2]} << 16 | std::uint32_t{source[1]} << 8 | source[0];
            target[0] = static_cast<std::uint8_t>(pixel >> red);
            target[1] = static_cast<std::uint8_t>(pixel >> green);
            target[2] = static_cast<std::uint8_t>(pixel >> blue);
            target[3] = 255;
        }
    }
    return true;
}

std::unique_ptr<X11Screen> X11Screen::open(std::string& error) {
    Display* display = x11_open_display();
    if (!display) {
        error = "cannot open the X display";
        return nullptr;
    }
    return std::unique_ptr<X11Screen>(new X11Screen(display));
}

X11Screen::~X11Screen() {
    x11_close_display(display_);
}

bool X11Screen::monitors(std::vector<X11Monitor>& out, std::string& error) {
    out.clear();
    const Window root = DefaultRootWindow(display_);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    // XRRGetMonitors needs RandR 1.5, so 1.4 takes the whole-screen branch while 1.5 and 2.0 go
    // on. The version is asked only once the extension is known to be there.
    if (!XRRQueryExtension(display_, &event_base, &error_base) || !XRRQueryVersion(display_, &major, &minor) ||
        major < 1 || (major == 1 && minor < 5)) {
        const int screen = DefaultScreen(display_);
        out.push_back({0, 0, static_cast<std::uint32_t>(DisplayWidth(display_, screen)),
                       static_cast<std::uint32_t>(DisplayHeight(display_, screen)), true});
        return true;
    }
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display_, root, True, &count);
    // A null list with a count of zero is no failure: the loop adds nothing and the call succeeds
    // with `out` empty.
    if (!monitors && count != 0) {
        error = error_or(display_, "RandR answered no monitor list");
        return false;
    }
    for (int i = 0; i < count; ++i)
        out.push_back({monitors[i].x, monitors[i].y, static_cast<std::uint32_t>(monitors[i].width),
                       static_cast<std::uint32_t>(monitors[i].height), monitors[i].primary != 0});
    if (monitors) XRRFreeMonitors(monitors);
    // With no output made primary, X treats the first as such.
    bool any_primary = false;
    for (const X11Monitor& monitor : out) any_primary = any_primary || monitor.primary;
    if (!any_primary && !out.empty()) out.front().primary = true;
    return true;
}

// The monitor's position and size are used as given; if the server refuses the area, say because
// the layout has changed since, XGetImage returns null and its error becomes the text.
bool X11Screen::capture(const X11Monitor& monitor, X11Image& out, std::string& error) {
    // An empty area makes no request and succeeds with no pixels.
    if (monitor.width == 0 || monitor.height == 0) {
        out = {monitor.width, monitor.height, {}};
        return true;
    }
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), monitor.x, monitor.y, monitor.width,
                              monitor.height, AllPlanes, ZPixmap);
    if (!image) {
        error = error_or(display_, "the X server answered no image");
        return false;
    }
    const X11PixelLayout layout{static_cast<std::uint32_t>(image->bits_per_pixel), image->byte_order == MSBFirst,
                                static_cast<std::uint32_t>(image->red_mask),
                                static_cast<std::uint32_t>(image->green_mask),
                                static_cast<std::uint32_t>(image->blue_mask)};
    // Set before the conversion, so after a false return `out` may hold the new size beside old
    // pixels.
    out.width = static_cast<std::uint32_t>(image->width);
    out.height = static_cast<std::uint32_t>(image->height);
    const bool converted = x11_pixels_to_rgba(reinterpret_cast<const unsigned char*>(image->data), out.width,
                                              out.height, static_cast<std::uint32_t>(image->bytes_per_line), layout,
                                              out.rgba);
    if (!converted)
        error = "unsupported pixel format: depth " + std::to_string(image->depth) + " with " +
                std::to_string(image->bits_per_pixel) + " bits per pixel";
    // Frees the pixel data with the image, hence only after the conversion and the error text have
    // read it.
    XDestroyImage(image);
    return converted;
}

}  // namespace qv
