/*
 * Keeps one fixed table of desktop command names and answers three questions from it: the entire
 * list, the entry for one name, and whether that entry may be answered on the spot. The immediate
 * check goes through the same search as the lookup, so the two cannot disagree about a name. The
 * table is constant data with no changing state, so the functions need no lock and no order of
 * calls.
 */
#include "app/commands/command_table.h"

#include <array>

namespace qv {

namespace {

// Constants of the build: the engine's version and the platform's name.
// (`app_version` and `app_args` read the runtime record, which a reload
// replaces, under the lock project creation holds across its file writes.)
constexpr bool kImmediate = true;

// The size is written out and must change with the rows. One row too many does not compile, but a
// row taken out without lowering the number leaves a last entry with an empty name, and a lookup
// of "" would then find it. Rows with two values keep `immediate` at its default of false.
constexpr std::array<CommandName, 90> kCommands = {{
    {"qv_call", "script call"},
    {"credential_store", "credential"},
    {"credential_has", "credential"},
    {"credential_delete", "credential"},
    {"http_stream_start", "HTTP stream"},
    {"http_stream_cancel", "HTTP stream"},
    {"workspace_open", "workspace"},
    {"workspace_close", "workspace"},
    {"workspace_list", "workspace"},
    {"workspace_read", "workspace"},
    {"workspace_atomic_write", "workspace"},
    {"process_start", "process"},
    {"process_status", "process"},
    {"process_stop", "process"},
    {"process_stop_task", "process"},
    {"data_cleanup_prepare", "data"},
    {"data_cleanup_confirm", "data"},
    {"data_store", "data"},
    {"data_load", "data"},
    {"window_set_title", "window"},
    {"window_set_size", "window"},
    {"window_set_position", "window"},
    {"window_placement", "window"},
    {"window_set_background_color", "window"},
    {"window_set_fullscreen", "window"},
    {"window_set_resizable", "window"},
    {"window_minimize", "window"},
    {"window_maximize", "window"},
    {"window_restore", "window"},
    {"window_close", "window"},
    {"window_close_now", "window"},
    {"window_hide", "window"},
    {"window_show", "window"},
    {"window_focus", "window"},
    {"window_center", "window"},
    {"window_is_fullscreen", "window"},
    {"window_is_maximized", "window"},
    {"window_is_minimized", "window"},
    {"window_is_visible", "window"},
    {"window_set_always_on_top", "window"},
    {"window_is_always_on_top", "window"},
    {"window_set_decorations", "window"},
    {"window_set_skip_taskbar", "window"},
    {"window_set_close_mode", "window"},
    {"window_set_close_intercept", "window"},
    {"window_drag", "window"},
    {"window_start_resize", "window"},
    {"window_flash", "window"},
    {"window_open_devtools", "window"},
    {"dialog_open_file", "dialog"},
    {"dialog_open_files", "dialog"},
    {"dialog_open_dir", "dialog"},
    {"dialog_save_file", "dialog"},
    {"dialog_message", "dialog"},
    {"dialog_confirm", "dialog"},
    {"tray_enable", "tray"},
    {"tray_disable", "tray"},
    {"tray_set_icon", "tray"},
    {"tray_set_tooltip", "tray"},
    {"tray_set_menu", "tray"},
    {"clipboard_read_text", "clipboard"},
    {"clipboard_write_text", "clipboard"},
    {"clipboard_clear", "clipboard"},
    {"screen_pick_color", "screen"},
    {"screen_capture_area", "screen"},
    {"shortcut_register", "shortcut"},
    {"shortcut_unregister", "shortcut"},
    {"shortcut_unregister_all", "shortcut"},
    {"screen_overlay_sample", "screen overlay"},
    {"screen_overlay_pick", "screen overlay"},
    {"screen_overlay_capture", "screen overlay"},
    {"screen_overlay_cancel", "screen overlay"},
    {"notify_permission_state", "notification"},
    {"notify_request_permission", "notification"},
    {"notify_show", "notification"},
    {"app_version", "application"},
    {"app_info", "application"},
    {"app_run", "application"},
    {"app_engine_version", "application", kImmediate},
    {"app_platform", "application", kImmediate},
    {"app_open_url", "opener"},
    {"app_open_path", "opener"},
    {"app_reveal_path", "opener"},
    {"app_quit", "application"},
    {"app_args", "application"},
    {"app_documents_dir", "application"},
    {"app_watch_path", "folder watch"},
    {"app_unwatch_path", "folder watch"},
    {"project_create", "project"},
    {"project_restart", "project"},
}};

}  // namespace

// The span points into the constant table itself, so it stays valid for the life of the program
// and nothing is copied.
std::span<const CommandName> desktop_commands() { return kCommands; }

std::optional<CommandName> find_desktop_command(std::string_view name) {
    // A linear search that compares whole names and their case: "app_info" is found, "App_info"
    // and "app_inf" are not. The entry is returned by value, but its texts still point at the
    // literals above.
    for (const CommandName& command : kCommands)
        if (command.name == name) return command;
    return std::nullopt;
}

bool is_immediate_command(std::string_view name) {
    auto command = find_desktop_command(name);
    // An unknown name gives false, just like a command meant for the worker: "app_platform" gives
    // true, "app_version" and "no_such" both give false.
    return command && command->immediate;
}

}  // namespace qv
