// The main window's toolkit operations that take more than one call: state
// changes answered once the window manager has made them, native moves and
// resizes from the pointer, geometry, centring, background and attention.
// All on the main thread.
#pragma once

#include <string>

#include "app/commands/window_rules.h"
#include "lang/result.h"

namespace qv {

class CommandResponder;
class MainWindow;

enum class WindowState { Fullscreen, Maximized, Minimized };

bool window_in_state(MainWindow& window, WindowState state);
// Answers null once the window manager reports the window in (or out of)
// `state`, or after a second: a window manager may refuse, and a hidden
// window changes state only when it is shown (it is answered at once).
void answer_when_in_state(MainWindow& window, WindowState state, bool want, const CommandResponder& responder);

// A native move from the pointer, answered null when the left button is up
// or a minute has passed; with the button already up nothing is moved.
void start_window_drag(MainWindow& window, const CommandResponder& responder);
void start_window_resize(MainWindow& window, ResizeEdge edge);

// The `WindowPlacement` record as JSON, or the failing read's text.
Result<std::string> window_placement_of(MainWindow& window);
Result<void> center_window(MainWindow& window);
Result<void> set_window_background(MainWindow& window, const BackgroundColor& color);
// The urgency hint, until the window gets the focus.
void request_window_attention(MainWindow& window);

}  // namespace qv
