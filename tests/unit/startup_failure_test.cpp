// Which start-up failures get the message box, and its text.
#include <gtest/gtest.h>

#include "app/shell/startup_failure.h"

namespace qv {
namespace {

TEST(StartupFailure, OnlyWindowErrorsGetTheBox) {
    const struct {
        DesktopError error;
        bool box;
    } cases[] = {
        {DesktopError::webview("no web view"), true},
        {DesktopError::toolkit("cannot open display"), true},
        // Texts that merely name a runtime or an edge are not window errors.
        {DesktopError::config("Unknown command: edge"), false},
        {DesktopError::runtime("knowledge base: WebView2 runtime not installed, hresult 0x80004005"), false},
        {DesktopError::desktop("x"), false},
        {DesktopError::bundle("x"), false},
        {DesktopError::io(2), false},
    };
    for (const auto& c : cases) EXPECT_EQ(startup_failure_has_box(c.error), c.box) << c.error.display_text();
    EXPECT_EQ(startup_failure_text(DesktopError::toolkit("cannot open display")),
              "The QV desktop app could not open its window.\n\nOriginal error:\nGTK error: cannot open display");
}

}  // namespace
}  // namespace qv
