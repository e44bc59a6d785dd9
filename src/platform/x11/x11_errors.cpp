#include "platform/x11/x11_errors.h"

#include <X11/Xlib.h>

#include <map>
#include <mutex>
#include <optional>

namespace qv {

namespace {

struct KeptError {
    unsigned char error_code = 0;
    unsigned char request_code = 0;
};

std::mutex kept_mutex;
std::map<Display*, std::optional<KeptError>> kept;  // under kept_mutex
XErrorHandler previous_handler = nullptr;           // set once, under kept_mutex

// Only records: Xlib may hold the connection's lock while it calls this.
int on_error(Display* display, XErrorEvent* event) {
    XErrorHandler previous = nullptr;
    {
        std::lock_guard lock(kept_mutex);
        const auto found = kept.find(display);
        if (found != kept.end()) {
            if (!found->second) found->second = KeptError{event->error_code, event->request_code};
            return 0;
        }
        previous = previous_handler;
    }
    return previous ? previous(display, event) : 0;
}

// Held across opening and closing, so that a closed connection's address,
// given again to a new one, is never released under it.
std::mutex open_mutex;

}  // namespace

Display* x11_open_display() {
    std::lock_guard open_lock(open_mutex);
    Display* display = XOpenDisplay(nullptr);
    if (!display) return nullptr;
    std::lock_guard lock(kept_mutex);
    static const bool installed = [] {
        previous_handler = XSetErrorHandler(on_error);
        return true;
    }();
    (void)installed;
    kept[display];
    return display;
}

void x11_close_display(Display* display) {
    std::lock_guard open_lock(open_mutex);
    XCloseDisplay(display);
    std::lock_guard lock(kept_mutex);
    kept.erase(display);
}

std::optional<X11Error> x11_take_error(Display* display) {
    std::optional<KeptError> error;
    {
        std::lock_guard lock(kept_mutex);
        const auto found = kept.find(display);
        if (found == kept.end() || !found->second) return std::nullopt;
        error = found->second;
        found->second.reset();
    }
    char text[256] = {};
    XGetErrorText(display, error->error_code, text, sizeof text);
    return X11Error{std::string(text) + " (request " + std::to_string(error->request_code) + ")",
                    error->error_code == BadAccess};
}

}  // namespace qv
