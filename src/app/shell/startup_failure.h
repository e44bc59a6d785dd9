// How a desktop start that cannot go on tells the user why. Errors of the
// window itself (WebView and Toolkit kinds) get a message box, since an
// application started from a file manager has no terminal to read; every
// other start-up error is for the terminal alone.
#pragma once

#include <string>

#include "bundle/desktop_error.h"

namespace qv {

inline constexpr const char* kStartupFailureCaption = "QV desktop app startup failed";

// Whether the error gets the box: a WebView or Toolkit error.
bool startup_failure_has_box(const DesktopError& error);

// The box's text: a line saying the window could not be opened, then
// "\n\nOriginal error:\n" and the error's display text.
std::string startup_failure_text(const DesktopError& error);

// Writes the text (the box's for a window error, else the display text) and a
// line break on standard error; for a window error also shows the box when a
// display opens, and waits until it is closed. True when the box was shown.
// Main thread only.
bool report_startup_failure(const DesktopError& error);

}  // namespace qv
