// An image put on the system clipboard, which the toolkit then offers to
// other programs in the image formats it knows (PNG among them).
#pragma once

#include "app/commands/screen_capture.h"
#include "lang/result.h"

namespace qv {

class MainThreadExecutor;

// Any thread but the main one waits for the main thread. The clipboard keeps
// a copy of the pixels.
Result<void> write_clipboard_image(MainThreadExecutor& executor, const MonitorImage& image);

}  // namespace qv
