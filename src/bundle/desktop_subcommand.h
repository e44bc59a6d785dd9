// The desktop engine's start: its subcommands and the start-up failure dialog.
#pragma once

#include <string>
#include <utility>

#include "lang/result.h"

namespace qv {

// Why the desktop engine could not start.
class DesktopError {
public:
    explicit DesktopError(std::string message) : message_(std::move(message)) {}
    const std::string& display_text() const { return message_; }

private:
    std::string message_;
};

// Runs the desktop subcommand named by the process command line (read here,
// not passed in).
Result<void, DesktopError> run_desktop_subcommand();

// Shows a message box for start-up failures that have one; false when it
// showed nothing and the caller must report the error itself.
bool show_startup_failure_dialog(const DesktopError& error);

}  // namespace qv
