/*
 * Decodes the page's tray arguments into plain structs and judges their contents in a separate
 * step. Decoding settles the JSON kinds and stops at the first failure, so no partial menu is
 * returned; check_tray_menu then looks at what the texts say. It has to run before a menu is
 * built, since the builder checks nothing.
 */
#include "app/commands/tray_menu.h"

#include "app/commands/option_fields.h"
#include "lang/white_space.h"

namespace qv {

Result<std::vector<TrayMenuItem>> decode_tray_menu(const CommandArgs& args, std::string_view key,
                                                   const boost::json::array& items) {
    std::vector<TrayMenuItem> menu;
    menu.reserve(items.size());
    for (const boost::json::value& value : items) {
        auto fields = OptionFields::of(args, key, value);
        if (!fields) return fail(std::move(fields).error());
        TrayMenuItem item;
        auto type = fields->text("type");
        if (!type) return fail(std::move(type).error());
        auto id = fields->text("id");
        if (!id) return fail(std::move(id).error());
        auto text = fields->text("text");
        if (!text) return fail(std::move(text).error());
        // An item that does not mention `enabled` can be clicked.
        auto enabled = fields->boolean("enabled", true);
        if (!enabled) return fail(std::move(enabled).error());
        menu.push_back({std::move(type.value()), std::move(id.value()), std::move(text.value()), enabled.value()});
    }
    return menu;
}

Result<TrayEnableOptions> decode_tray_enable_options(const CommandArgs& args) {
    auto fields = OptionFields::argument(args, "options");
    if (!fields) return fail(std::move(fields).error());
    TrayEnableOptions options;
    auto icon = fields->text("icon");
    if (!icon) return fail(std::move(icon).error());
    auto tooltip = fields->text("tooltip");
    if (!tooltip) return fail(std::move(tooltip).error());
    auto items = fields->list("menu");
    if (!items) return fail(std::move(items).error());
    // The list is nested in `options`, so that is the argument named here.
    auto menu = decode_tray_menu(args, "options", *items.value());
    if (!menu) return fail(std::move(menu).error());
    return TrayEnableOptions{std::move(icon.value()), std::move(tooltip.value()), std::move(menu.value())};
}

Result<void> check_tray_menu(const std::vector<TrayMenuItem>& items) {
    for (const TrayMenuItem& item : items) {
        // A separator needs neither id nor text. The match is exact: "Separator" or " separator "
        // is refused below.
        if (item.type == "separator") continue;
        // A type of only white space counts as a normal item.
        if (!trim_white_space(item.type).empty()) return fail("Unsupported tray menu item type: " + item.type);
        if (trim_white_space(item.id).empty()) return fail("Tray menu item ID cannot be empty");
        // The id is known not to be blank by now, so the message can name the item by it.
        if (trim_white_space(item.text).empty())
            return fail("Text for tray menu item `" + item.id + "` cannot be empty");
    }
    return {};
}

std::vector<TrayMenuItem> default_tray_menu() {
    // These two ids are the ones a native menu acts on by itself.
    return {{"", "show", "Show Window", true}, {"", "quit", "Quit", true}};
}

}  // namespace qv
