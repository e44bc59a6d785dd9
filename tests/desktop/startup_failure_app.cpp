// Reports one start-up failure as the engine does, then says whether the
// box was shown: "box shown" or "no box" on standard output.
//   startup_failure_app KIND TEXT      KIND: webview | toolkit | config
#include <cstdio>
#include <cstring>

#include "app/shell/startup_failure.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const char* kind = argv[1];
    const qv::DesktopError error = std::strcmp(kind, "webview") == 0   ? qv::DesktopError::webview(argv[2])
                                   : std::strcmp(kind, "toolkit") == 0 ? qv::DesktopError::toolkit(argv[2])
                                                                       : qv::DesktopError::config(argv[2]);
    std::printf("%s\n", qv::report_startup_failure(error) ? "box shown" : "no box");
    return 0;
}
