// X errors of the connections this layer opens, kept per connection
// instead of ending the program: Xlib has one error handler per process, so
// ours passes the errors of every other connection (the toolkit's) on to
// the handler that was there before.
#pragma once

#include <optional>
#include <string>

typedef struct _XDisplay Display;

namespace qv {

// A connection to the display DISPLAY names whose errors are kept, or
// null; closed only by x11_close_display.
Display* x11_open_display();
void x11_close_display(Display* display);

struct X11Error {
    std::string text;
    bool access = false;  // a refused access: a grab another client holds
};

// After XSync: the first error kept since the last call, if any.
std::optional<X11Error> x11_take_error(Display* display);

}  // namespace qv
