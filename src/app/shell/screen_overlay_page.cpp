// The page the screen-selection overlay windows load. Until the screen tools
// are in this build it shows only the overlay's backdrop.
#include "app/shell/protocol_handler.h"

namespace qv {

std::string screen_overlay_page_html() {
    return "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>QV Screen Overlay</title>\n"
           "<style>html, body { margin: 0; height: 100%; background: transparent; cursor: crosshair; }</style>\n"
           "</head>\n<body></body>\n</html>\n";
}

}  // namespace qv
