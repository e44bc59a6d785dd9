/*
 * Resolves fixed lists of command names into the table of who may invoke what. Commands are
 * grouped into permission sets, a grant names sets by id, and building the table expands each
 * grant into one or two entries per command for one window pattern. The main window's grant and
 * the overlay's grant share no set, so neither kind of window gains the other's commands. A
 * command in no granted set has no key in the table.
 */
#include "app/shell/permission_table.h"

#include <array>

namespace qv {

namespace {

constexpr std::array<std::string_view, 1> kQvCall = {"qv_call"};
// The sizes are written out by hand and must follow the list. Too many names do not compile, but
// too few leave empty names at the end, which would become a key "" in the table.
constexpr std::array<std::string_view, 48> kDesktopApi = {
    "dialog_open_file", "dialog_open_files", "dialog_open_dir", "dialog_save_file", "dialog_message",
    "dialog_confirm", "tray_enable", "tray_disable", "tray_set_icon", "tray_set_tooltip", "tray_set_menu",
    "clipboard_read_text", "clipboard_write_text", "clipboard_clear", "notify_permission_state",
    "notify_request_permission", "notify_show", "app_version", "app_info", "app_run", "app_engine_version",
    "app_platform", "app_open_url", "app_open_path", "app_reveal_path", "app_quit", "app_args",
    "app_documents_dir", "app_watch_path", "app_unwatch_path", "credential_store", "credential_has",
    "credential_delete", "http_stream_start", "http_stream_cancel", "workspace_open", "workspace_close",
    "workspace_list", "workspace_read", "workspace_atomic_write", "process_start", "process_status",
    "process_stop", "process_stop_task", "data_cleanup_prepare", "data_cleanup_confirm", "data_store",
    "data_load"};
constexpr std::array<std::string_view, 2> kEventListener = {"plugin:event|listen", "plugin:event|unlisten"};
constexpr std::array<std::string_view, 2> kProjectBootstrap = {"project_create", "project_restart"};
constexpr std::array<std::string_view, 4> kScreenOverlay = {"screen_overlay_sample", "screen_overlay_pick",
                                                            "screen_overlay_capture", "screen_overlay_cancel"};
constexpr std::array<std::string_view, 5> kScreenTools = {"screen_pick_color", "screen_capture_area",
                                                          "shortcut_register", "shortcut_unregister",
                                                          "shortcut_unregister_all"};
constexpr std::array<std::string_view, 30> kWindowControl = {
    "window_set_title", "window_set_size", "window_set_position", "window_placement",
    "window_set_background_color", "window_set_fullscreen", "window_set_resizable", "window_minimize",
    "window_maximize", "window_restore", "window_close", "window_close_now", "window_hide", "window_show",
    "window_focus", "window_center", "window_is_fullscreen", "window_is_maximized", "window_is_minimized",
    "window_is_visible", "window_set_always_on_top", "window_is_always_on_top", "window_set_decorations",
    "window_set_skip_taskbar", "window_set_close_mode", "window_set_close_intercept", "window_drag",
    "window_start_resize", "window_flash", "window_open_devtools"};

// Ties each id to its list. The spans point at the arrays above, which have static storage, so
// copies of a permission stay valid for the whole run.
constexpr std::array<CommandPermission, 7> kPermissions = {{
    {"allow-qv-call", kQvCall},
    {"allow-desktop-api", kDesktopApi},
    {"allow-event-listener", kEventListener},
    {"allow-project-bootstrap", kProjectBootstrap},
    {"allow-screen-overlay", kScreenOverlay},
    {"allow-screen-tools", kScreenTools},
    {"allow-window-control", kWindowControl},
}};

// The ids must match those in kPermissions letter for letter. The overlay set is left out on
// purpose: it is granted to the overlay windows alone, below.
constexpr std::array<std::string_view, 6> kMainGrant = {"allow-qv-call",           "allow-desktop-api",
                                                        "allow-event-listener",    "allow-project-bootstrap",
                                                        "allow-screen-tools",      "allow-window-control"};
constexpr std::array<std::string_view, 1> kOverlayGrant = {"allow-screen-overlay"};

// Entries are appended, never replaced, so a command reached through two sets or two grants
// collects the admissions of both. `window_pattern` is stored as a view and must outlive the
// table; the callers pass constants.
void add_grant(CommandAccessTable& table, std::span<const std::string_view> permission_ids,
               std::string_view window_pattern, const std::optional<std::string>& remote_origin) {
    for (const std::string_view id : permission_ids)
        for (const CommandPermission& permission : kPermissions) {
            // An id that matches no set passes without an error and simply admits nothing.
            if (permission.id != id) continue;
            for (const std::string_view command : permission.commands) {
                auto& entries = table.commands[std::string(command)];
                entries.push_back({true, {}, window_pattern});
                // The remote admission comes on top of the local one. With an entry origin,
                // "project_create" holds two entries, both for the window "main"; without one it
                // holds just the local entry.
                if (remote_origin) entries.push_back({false, *remote_origin, window_pattern});
            }
        }
}

}  // namespace

std::span<const CommandPermission> command_permissions() { return kPermissions; }

CommandAccessTable build_command_access_table(const std::optional<std::string>& entry_origin) {
    CommandAccessTable table;
    add_grant(table, kMainGrant, kMainWindowLabel, entry_origin);
    // Overlay pages are admitted as local pages only, even when the application's entry is remote,
    // hence no origin here.
    add_grant(table, kOverlayGrant, kOverlayWindowPattern, std::nullopt);
    return table;
}

}  // namespace qv
