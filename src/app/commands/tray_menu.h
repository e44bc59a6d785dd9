// What the page asks of the tray, checked before any of it is built: the
// menu's items and the options of `tray_enable`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "app/commands/command_args.h"

namespace qv {

struct TrayMenuItem {
    std::string type;  // "separator", or empty for a normal item
    std::string id;
    std::string text;
    bool enabled = true;
};

struct TrayEnableOptions {
    std::string icon;
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
};

// The items of a menu list inside argument `key`.
Result<std::vector<TrayMenuItem>> decode_tray_menu(const CommandArgs& args, std::string_view key,
                                                   const boost::json::array& items);
// Argument `options`; absent gives all defaults.
Result<TrayEnableOptions> decode_tray_enable_options(const CommandArgs& args);

// The first item the menu cannot be built from, by its message.
Result<void> check_tray_menu(const std::vector<TrayMenuItem>& items);

// "Show Window" (show) and "Quit" (quit).
std::vector<TrayMenuItem> default_tray_menu();

inline constexpr std::string_view kTrayMenuClickEvent = "qv://tray/menu_click";
inline constexpr std::string_view kTrayNotEnabled = "The tray is not currently enabled";

}  // namespace qv
