// The X screen as the screen tools read it: the monitors RandR reports (in
// physical pixels, root-window coordinates) and their pixels as RGBA.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace qv {

struct X11Monitor {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;
};

struct X11Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // rows top-down, alpha 255
};

class X11Screen {
public:
    // The display DISPLAY names; none, with `error` set, when it cannot be opened.
    static std::unique_ptr<X11Screen> open(std::string& error);
    ~X11Screen();
    X11Screen(const X11Screen&) = delete;
    X11Screen& operator=(const X11Screen&) = delete;

    // The active monitors, the first primary when no output is; an X server
    // without RandR 1.5 has one, the whole screen.
    bool monitors(std::vector<X11Monitor>& out, std::string& error);
    // The monitor's area of the root window.
    bool capture(const X11Monitor& monitor, X11Image& out, std::string& error);

private:
    explicit X11Screen(Display* display) : display_(display) {}
    Display* display_;
};

// The pixels of a 32-bit image (8-bit channels at the masks, in the image's
// byte order) as RGBA with alpha 255; false for another layout.
struct X11PixelLayout {
    std::uint32_t bits_per_pixel = 32;
    bool msb_first = false;
    std::uint32_t red_mask = 0xff0000;
    std::uint32_t green_mask = 0x00ff00;
    std::uint32_t blue_mask = 0x0000ff;
};
bool x11_pixels_to_rgba(const unsigned char* data, std::uint32_t width, std::uint32_t height,
                        std::uint32_t bytes_per_line, const X11PixelLayout& layout, std::vector<std::uint8_t>& out);

}  // namespace qv
