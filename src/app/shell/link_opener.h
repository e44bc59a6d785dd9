// Which navigations of the main window stay in it and which links go to the
// system's default handler instead.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv {

enum class NavigationAction { Allow, OpenExternally, Refuse };

struct NavigationRequest {
    std::string_view url;
    bool main_frame = true;
    bool new_window = false;  // a target "_blank" link or window.open
    bool link_click = false;
    unsigned mouse_button = 0;  // 1 for the left button
    bool ctrl = false, shift = false, alt = false, super = false;
};

// http, https, mailto and tel: the addresses the system's handler takes.
bool externally_openable(std::string_view url);

// `own_origins`: the application's origins ("qv://app", and the entry's in
// server and remote mode). A left click (no Alt or Super) on an openable
// link that opens a new window or is made with Ctrl or Shift, and any
// main-frame navigation to another origin, leave the window.
NavigationAction decide_navigation(const NavigationRequest& request, const std::vector<std::string>& own_origins);

}  // namespace qv
