// The screen tools' commands: picking a colour and capturing an area from
// the main window's page, and the four commands of the overlay page.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/commands/screen_capture.h"
#include "app/commands/screen_session.h"
#include "lang/result.h"

namespace qv {

class CommandDispatcher;

struct ScreenToolsContext {
    // A new source for each capture (the X display's when empty).
    std::function<std::unique_ptr<MonitorSource>()> monitors;
    OverlayHost* overlays = nullptr;
    // The clipboard writes: the text's failure is the command's answer as
    // it is; the image's is the toolkit's text.
    std::function<Result<void>(const std::string& text)> write_clipboard_text;
    std::function<Result<void>(const MonitorImage& image)> write_clipboard_image;
};

// `state` and the overlay host outlive the dispatcher's calls. The two page
// commands answer from a thread of their own when the session ends; the
// overlay commands answer at once.
void register_screen_commands(CommandDispatcher& dispatcher, ScreenState& state, ScreenToolsContext context);

}  // namespace qv
