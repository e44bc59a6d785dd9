/*
 * Keeps two records of one tray: the TrayIcon that the main thread owns and the TrayHandle in
 * ApiState, which belong together while their serials match. Commands decode, check, read and
 * encode on the calling thread, then hand the toolkit work to the main thread through on_main and
 * wait for its result. Enabling updates the tray in place or shows the indicator under a new
 * serial; later changes go through change_tray, which refuses when no tray is enabled. Menu clicks
 * arrive in on_item_activate, which tells the page and, for a native menu, acts as well.
 */
#include "app/commands/tray_commands.h"

#include <libayatana-appindicator/app-indicator.h>

#include <memory>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "app/commands/command_support.h"
#include "app/commands/dispatcher.h"
#include "app/commands/option_fields.h"
#include "app/commands/tray_icon.h"
#include "app/commands/tray_menu.h"
#include "app/shell/main_thread.h"
#include "app/shell/main_window.h"
#include "lang/white_space.h"

namespace qv {

// What ApiState holds of the enabled tray; its toolkit objects live in the
// main thread's table under `serial`.
struct TrayHandle {
    std::uint64_t serial = 0;
    // True for the default tray, whose "show" and "quit" items act without the page. A menu set
    // later on the same tray inherits it.
    bool native_menu = false;
};

namespace {

constexpr const char* kTrayId = "qv-main-tray";

struct TrayIcon {
    AppIndicator* indicator = nullptr;  // made once, kept for the process
    GtkWidget* menu = nullptr;          // our reference
    // The PNG behind the icon, ours to delete once another has replaced it or the tray is hidden.
    TrayIconFile icon;
    std::uint64_t serial = 0;  // of the tray shown, 0 while none is
};

// The indicator without its fallback to an XEmbed status icon: the library
// crashes when a tray host appears after that fallback was made, and hosts
// that speak only XEmbed are rare now.
struct QvIndicator {
    // GObject casts between a type and its parent by address, so the parent struct has to stay the
    // first member, here and in the class struct.
    AppIndicator parent;
};
struct QvIndicatorClass {
    AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(QvIndicator, qv_indicator, APP_INDICATOR_TYPE)
void qv_indicator_class_init(QvIndicatorClass* type) {
    // The class struct starts as a copy of the parent's, so clearing these two slots changes this
    // subclass only.
    APP_INDICATOR_CLASS(type)->fallback = nullptr;
    APP_INDICATOR_CLASS(type)->unfallback = nullptr;
}
void qv_indicator_init(QvIndicator*) {}

AppIndicator* new_indicator(const TrayIconFile& icon) {
    // Built with g_object_new because app_indicator_new would make the plain parent type. The id
    // and category can be given only at construction, and the null ends the property list.
    return APP_INDICATOR(g_object_new(qv_indicator_get_type(), "id", kTrayId, "category", "ApplicationStatus",
                                      "icon-name", icon.name.c_str(), "icon-theme-path", icon.folder.c_str(), nullptr));
}

// Main thread only. The process has one indicator with kTrayId: removing
// the tray makes it passive (hidden) rather than freeing it, since the
// indicator library leaves callbacks behind that would outlive it.
TrayIcon& tray_icon() {
    static TrayIcon icon;
    return icon;
}

TrayIconFolder& icon_folder() {
    static TrayIconFolder folder;
    return folder;
}

// What a menu item's click needs; freed with the item.
struct ItemClick {
    std::string id;
    bool native_menu;
    // A copy, since the menu outlives the call that built it.
    WindowCommandContext context;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
    const auto& click = *static_cast<ItemClick*>(data);
    // The window is looked up at each click, and both the lookup function and its result may be
    // null. A native "quit" works without a window.
    MainWindow* window = click.context.main_window ? click.context.main_window() : nullptr;
    // The id goes out as JSON text, so show is sent with its quotes as "show". Sending comes
    // before the native part, so that the page's event is on its way before quit is called.
    if (window) window->send(kMainWindowLabel, kTrayMenuClickEvent, boost::json::serialize(boost::json::string(click.id)));
    if (!click.native_menu) return;
    if (click.id == "show" && window && window->window()) {
        gtk_widget_show(GTK_WIDGET(window->window()));
        gtk_window_present(window->window());
    } else if (click.id == "quit" && click.context.quit) {
        click.context.quit();
    }
}

// Main thread. Items are checked already.
GtkWidget* build_menu(const std::vector<TrayMenuItem>& items, bool native_menu, const WindowCommandContext& context) {
    GtkWidget* menu = gtk_menu_new();
    // A new menu carries a floating reference; sinking it makes it ours, to be given back by
    // drop_menu.
    g_object_ref_sink(menu);
    for (const TrayMenuItem& item : items) {
        GtkWidget* widget = nullptr;
        if (item.type == "separator") {
            widget = gtk_separator_menu_item_new();
        } else {
            widget = gtk_menu_item_new_with_label(item.text.c_str());
            gtk_widget_set_sensitive(widget, item.enabled);
            // The closure owns the ItemClick: its notify function deletes it when the handler goes
            // away with the item, so nothing else may free it.
            g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate),
                                  new ItemClick{item.id, native_menu, context},
                                  [](gpointer data, GClosure*) { delete static_cast<ItemClick*>(data); },
                                  GConnectFlags(0));
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    return menu;
}

void drop_menu(GtkWidget* menu) {
    // Null before the first menu is set.
    if (!menu) return;
    // Destroying takes the items down even if somebody else still holds a reference to the menu;
    // the unref then gives up ours.
    gtk_widget_destroy(menu);
    g_object_unref(menu);
}

// Main thread.
void set_icon(TrayIcon& tray, TrayIconFile icon, const std::string& description) {
    // The folder goes first because the name is looked up in it. The old file is deleted last, so
    // that the indicator is not left naming a file that is gone.
    app_indicator_set_icon_theme_path(tray.indicator, icon.folder.c_str());
    app_indicator_set_icon_full(tray.indicator, icon.name.c_str(), description.c_str());
    TrayIconFolder::remove(tray.icon);
    tray.icon = std::move(icon);
}

void set_menu(TrayIcon& tray, GtkWidget* menu) {
    // The indicator takes its own reference to the new menu and lets go of the old one, which is
    // why the old one is destroyed only afterwards. The reference made in build_menu passes to the
    // TrayIcon.
    app_indicator_set_menu(tray.indicator, GTK_MENU(menu));
    drop_menu(tray.menu);
    tray.menu = menu;
}

// Main thread: hides every tray icon with kTrayId.
void remove_main_trays() {
    TrayIcon& tray = tray_icon();
    // Serial 0 also covers the time before the first indicator is made, so the null pointer is not
    // used below.
    if (!tray.serial) return;
    tray.serial = 0;
    app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_PASSIVE);
    TrayIconFolder::remove(tray.icon);
    // Emptied so that the next set_icon has no old file to delete. The menu stays until the next
    // set_menu replaces it.
    tray.icon = {};
}

// The main thread's part of every command, waited for; never called with
// ApiState held, since the close handler takes it on the main thread.
template <class F>
auto on_main(const WindowCommandContext& context, F task) {
    // Because the caller waits, tasks may capture its locals by reference.
    return context.executor->run_and_wait(std::move(task));
}

// Main thread: the enabled tray's icon, or none when the tray is off.
TrayIcon* enabled_tray(ApiState::Guard& api) {
    TrayIcon& tray = tray_icon();
    // If ApiState held serial 1 while the shown tray had serial 2, the result would be null, just
    // as when either side is empty.
    return api->tray && tray.serial && api->tray->serial == tray.serial ? &tray : nullptr;
}

Result<void> enable_tray(const WindowCommandContext& context, const TrayEnableOptions& options, bool native_menu) {
    if (auto ok = check_tray_menu(options.menu); !ok) return ok;
    // The image is read and encoded before the main thread's part, which is left with the toolkit
    // calls alone.
    auto image = load_tray_icon(*context.app, options.icon);
    if (!image) return fail(std::move(image).error());
    auto icon = icon_folder().write(image.value());
    if (!icon) return fail("Read tray icon failed: " + icon.error());
    auto title = running_app_title(*context.app);
    if (!title) return fail(std::move(title).error());
    // Blank text selects the application's title; other text is kept as given, including spaces
    // around it.
    const std::string tooltip = trim_white_space(options.tooltip).empty() ? title.value() : options.tooltip;
    return on_main(context, [&]() -> Result<void> {
        auto api = lock_api_state(*context.api);
        if (!api) {
            TrayIconFolder::remove(icon.value());
            return fail(std::move(api).error());
        }
        // Enabling an enabled tray keeps its serial and its handle; only the icon, the title and
        // the menu change.
        if (TrayIcon* tray = enabled_tray(api.value())) {
            // The existing tray keeps its native switch.
            const bool native = api.value()->tray->native_menu;
            set_icon(*tray, icon.value(), title.value());
            app_indicator_set_title(tray->indicator, tooltip.c_str());
            set_menu(*tray, build_menu(options.menu, native, context));
            return {};
        }
        // Given up here because this same thread takes the lock again below to store the handle.
        api.value().unlock();
        remove_main_trays();
        // Used on the main thread only, so it needs no lock. It starts at 1 because 0 means no
        // tray: the first tray gets 1, and one enabled after a disable gets 2.
        static std::uint64_t next_serial = 1;
        TrayIcon& tray = tray_icon();
        // Null until the first indicator is made; after that the hidden one is used again.
        if (!tray.indicator)
            tray.indicator = new_indicator(icon.value());
        if (!tray.indicator) {
            TrayIconFolder::remove(icon.value());
            return fail(std::string("Enable tray failed: the indicator could not be made"));
        }
        // `tray.icon` is empty at this point, so set_icon deletes nothing, even though a new
        // indicator already names this very file.
        set_icon(tray, icon.value(), title.value());
        app_indicator_set_title(tray.indicator, tooltip.c_str());
        set_menu(tray, build_menu(options.menu, native_menu, context));
        // Shown only once the icon, the title and the menu are in place.
        app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_ACTIVE);
        const std::uint64_t serial = next_serial++;
        tray.serial = serial;
        auto stored = lock_api_state(*context.api);
        if (!stored) return fail(std::move(stored).error());
        stored.value()->tray = std::make_shared<TrayHandle>(TrayHandle{serial, native_menu});
        return {};
    });
}

// Runs `change` on the enabled tray, on the main thread.
Result<void> change_tray(const WindowCommandContext& context, const std::function<void(TrayIcon&, bool native)>& change) {
    return on_main(context, [&]() -> Result<void> {
        auto api = lock_api_state(*context.api);
        if (!api) return fail(std::move(api).error());
        TrayIcon* tray = enabled_tray(api.value());
        if (!tray) return fail(std::string(kTrayNotEnabled));
        // ApiState stays locked while `change` runs, so `change` must not lock it itself.
        change(*tray, api.value()->tray->native_menu);
        return {};
    });
}

Result<std::string> answer(Result<void> done) {
    if (!done) return fail(std::move(done).error());
    // Handlers answer in JSON text; a command without a result answers null.
    return std::string("null");
}

}  // namespace

Result<void> tray_enable_default(const WindowCommandContext& context) {
    auto enabled = tray_is_enabled(*context.api);
    if (!enabled) return fail(std::move(enabled).error());
    // A tray that is already enabled stays as it is, and that counts as success.
    if (enabled.value()) return {};
    // The empty icon and tooltip select the application's own icon and title.
    return enable_tray(context, TrayEnableOptions{"", "", default_tray_menu()}, true);
}

std::function<void()> default_tray_enabler(const WindowCommandContext& context) {
    return [context] { (void)tray_enable_default(context); };
}

void register_tray_commands(CommandDispatcher& dispatcher, const WindowCommandContext& context) {
    dispatcher.set_handler("tray_enable", immediate([context](const CommandCall& call) -> Result<std::string> {
                               // Arguments are decoded before the permission check, so a malformed
                               // call gets its argument error first.
                               auto options = decode_tray_enable_options(call.args);
                               if (!options) return fail(std::move(options).error());
                               if (auto ok = require_desktop_permission(); !ok) return fail(std::move(ok).error());
                               return answer(enable_tray(context, options.value(), false));
                           }));
    dispatcher.set_handler("tray_disable", immediate([context](const CommandCall&) -> Result<std::string> {
                               if (auto ok = require_desktop_permission(); !ok) return fail(std::move(ok).error());
                               return answer(on_main(context, [&]() -> Result<void> {
                                   {
                                       auto api = lock_api_state(*context.api);
                                       if (!api) return fail(std::move(api).error());
                                       // The handle goes first, in a scope of its own, so that the
                                       // lock is released before the indicator is hidden. With no
                                       // tray enabled both steps do nothing and the command
                                       // succeeds.
                                       api.value()->tray.reset();
                                   }
                                   remove_main_trays();
                                   return {};
                               }));
                           }));
    dispatcher.set_handler("tray_set_icon", immediate([context](const CommandCall& call) -> Result<std::string> {
                               auto text = call.args.text("icon");
                               if (!text) return fail(std::move(text).error());
                               if (auto ok = require_desktop_permission(); !ok) return fail(std::move(ok).error());
                               // Empty text is refused here, while tray_enable takes it to mean
                               // the application's icon.
                               if (auto ok = require_non_empty_text(text.value(), "Tray icon path"); !ok)
                                   return fail(std::move(ok).error());
                               auto image = load_tray_icon(*context.app, text.value());
                               if (!image) return fail(std::move(image).error());
                               auto title = running_app_title(*context.app);
                               if (!title) return fail(std::move(title).error());
                               auto icon = icon_folder().write(image.value());
                               if (!icon) return fail("Set tray icon failed: " + icon.error());
                               auto done = change_tray(context, [&](TrayIcon& tray, bool) {
                                   set_icon(tray, icon.value(), title.value());
                               });
                               // The file was written before it was known whether a tray is
                               // enabled. On success the TrayIcon owns it; otherwise it has to be
                               // deleted here.
                               if (!done) TrayIconFolder::remove(icon.value());
                               return answer(std::move(done));
                           }));
    dispatcher.set_handler("tray_set_tooltip", immediate([context](const CommandCall& call) -> Result<std::string> {
                               auto text = call.args.text("text");
                               if (!text) return fail(std::move(text).error());
                               if (auto ok = require_desktop_permission(); !ok) return fail(std::move(ok).error());
                               if (auto ok = require_non_empty_text(text.value(), "Tray tooltip"); !ok)
                                   return fail(std::move(ok).error());
                               return answer(change_tray(context, [&](TrayIcon& tray, bool) {
                                   // The indicator's title carries the tooltip. set_icon does not
                                   // touch it, so a new icon keeps the text.
                                   app_indicator_set_title(tray.indicator, text.value().c_str());
                               }));
                           }));
    dispatcher.set_handler("tray_set_menu", immediate([context](const CommandCall& call) -> Result<std::string> {
                               auto list = call.args.member("menu");
                               if (!list) return fail(std::move(list).error());
                               // get_array does not check the kind itself, so the test has to come
                               // first.
                               if (!list.value()->is_array())
                                   return fail(OptionFields::wrong_type(call.args, "menu", *list.value(), "a sequence"));
                               auto menu = decode_tray_menu(call.args, "menu", list.value()->get_array());
                               if (!menu) return fail(std::move(menu).error());
                               if (auto ok = require_desktop_permission(); !ok) return fail(std::move(ok).error());
                               if (auto ok = check_tray_menu(menu.value()); !ok) return fail(std::move(ok).error());
                               // The tray's own switch is passed on, so a page's menu on the
                               // default tray still has "show" and "quit" acted on natively.
                               return answer(change_tray(context, [&](TrayIcon& tray, bool native) {
                                   set_menu(tray, build_menu(menu.value(), native, context));
                               }));
                           }));
}

}  // namespace qv
