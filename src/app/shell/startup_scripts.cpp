/*
 * Supplies the JavaScript run in the application's web pages and picks what the main window gets.
 * The bridge is joined from three constant texts on first use; the middle one, with `send` and the
 * reply listener, is also handed out alone so that another script can wrap it in its own scope. A
 * call passes from a `window.qv` method through `invoke`, which leaves out undefined arguments, to
 * `send`, which dispatches it as a DOM event and settles its promise when a reply with the same id
 * arrives. Events from the native side reach callbacks separately, as named window events.
 */
#include "app/shell/startup_scripts.h"

namespace qv {

namespace {

// Keeps the spinner up for at least 180 ms after the script ran, so that a fast page does not make
// it flash: if load fires after 50 ms the host is removed 130 ms later, if after 400 ms the
// timeout is 0. Mounting waits for DOMContentLoaded when there is no root element yet, and the
// host goes under the root element because the body may not exist this early. The id test keeps a
// second run from adding a second host. The closed shadow root keeps page styles off the spinner
// element, and `pointer-events: none` lets clicks through.
constexpr std::string_view kSpinner = R"JS((() => {
  const started = Date.now();
  const mount = () => {
    if (document.getElementById('__qv_startup_loading__')) return;
    const host = document.createElement('div');
    host.id = '__qv_startup_loading__';
    host.setAttribute('aria-hidden', 'true');
    const root = host.attachShadow({ mode: 'closed' });
    root.innerHTML = `<style>
:host { all: initial; position: fixed; inset: 0; z-index: 2147483647; display: grid; place-items: center;
  pointer-events: none; background: #f5f7fa; }
.spinner { width: 30px; height: 30px; box-sizing: border-box; border-radius: 50%;
  border: 3px solid rgba(67, 86, 112, 0.2); border-top-color: #5269cf; animation: qv-spin 0.72s linear infinite; }
@keyframes qv-spin { to { transform: rotate(360deg); } }
@media (prefers-color-scheme: dark) {
  :host { background: #20252b; }
  .spinner { border-color: rgba(203, 210, 220, 0.2); border-top-color: #8ea1ff; }
}
</style><div class="spinner"></div>`;
    document.documentElement.appendChild(host);
  };
  if (document.documentElement) mount();
  else document.addEventListener('DOMContentLoaded', mount, { once: true });
  window.addEventListener('load', () => {
    setTimeout(() => {
      const host = document.getElementById('__qv_startup_loading__');
      if (host) host.remove();
    }, Math.max(0, 180 - (Date.now() - started)));
  }, { once: true });
})();
)JS";

// The page's side of the relay: `send(cmd, args)` answers a promise that
// the reply settles, or rejects with the plain text of a failure.
constexpr std::string_view kBridgeCalls = R"JS(  // Calls go to the native relay of the isolated world as DOM events; the
  // relay cancels the event it takes, so an uncancelled one means no relay.
  let lastCall = 0;
  const pending = new Map();
  window.addEventListener('qv:reply', (event) => {
    let reply;
    try { reply = JSON.parse(event.detail); } catch (_) { return; }
    const call = pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (reply.ok) call.resolve(reply.value); else call.reject(reply.error);
  });
  const send = (cmd, args) => new Promise((resolve, reject) => {
    const id = ++lastCall;
    pending.set(id, { resolve, reject });
    let taken = false;
    try {
      taken = !window.dispatchEvent(new CustomEvent('qv:invoke',
        { cancelable: true, detail: JSON.stringify({ id, cmd, args }) }));
    } catch (error) {
      pending.delete(id);
      reject(error);
      return;
    }
    if (!taken) {
      pending.delete(id);
      reject(new Error('QV desktop bridge is unavailable'));
    }
  });
)JS";

// Opens the scope that kBridgeRest closes. The test skips the whole bridge when `window.qv` exists
// already, on a second run or on a page that brought its own. Without it a second run would add
// another reply listener and start with an empty shortcut table, losing track of the callbacks
// registered before. Only the bridge hangs on this test: key handlers appended after it are
// statements of their own and run either way.
constexpr std::string_view kBridgeHead = "if (!window.qv) (() => {\n";
// Watches and HTTP streams add their listener before the native call, so that no event is missed
// between the start and its reply, and take it off again when the call fails. `subscribe` can be
// cancelled before its event id is known: delivery stops at once, and the unlisten is sent when
// the id arrives. `shortcut.register` enters its callback in `shortcuts` only after both native
// calls succeed, so a failed second registration leaves the earlier entry in the table; until then
// the identity test in the handler keeps the new callback silent.
constexpr std::string_view kBridgeRest = R"JS(  const invoke = (cmd, args) => {
    const copy = {};
    if (args && typeof args === 'object')
      for (const key of Object.keys(args)) if (args[key] !== undefined) copy[key] = args[key];
    return send(cmd, copy);
  };
  const requireFunction = (callback, message) => {
    if (typeof callback !== 'function') throw new Error(message);
  };
  const listen = (name, callback, map) => {
    requireFunction(callback, 'Event callback must be a function');
    const handler = (event) => callback(map ? map(event.detail) : event.detail);
    window.addEventListener(name, handler);
    return () => window.removeEventListener(name, handler);
  };
  // A native subscription: registered with the native side, which answers
  // the event id; cancelling stops delivery at once.
  const subscribe = (name, callback) => {
    requireFunction(callback, 'Event callback must be a function');
    let active = true;
    let eventId = null;
    const handler = (event) => { if (active) callback(event.detail); };
    window.addEventListener(name, handler);
    const unregister = () => window.removeEventListener(name, handler);
    const unlisten = (id) => invoke('plugin:event|unlisten', { event: name, eventId: id }).catch(() => {}).then(unregister);
    const cancel = () => {
      if (!active) return;
      active = false;
      if (eventId !== null) unlisten(eventId);
    };
    cancel.ready = invoke('plugin:event|listen', { event: name, target: { kind: 'Any' } }).then((id) => {
      eventId = id;
      if (!active) unlisten(id);
      return id;
    }, (error) => {
      active = false;
      unregister();
      throw error;
    });
    return cancel;
  };
  let watchCounter = 0;
  const shortcuts = new Map();
  const randomHex = () => Math.floor(Math.random() * 0x100000000).toString(16);

  window.qv = {
    call: (name, ...args) => invoke('qv_call', { name, args }),
    project: {
      create: (input) => invoke('project_create', { input }),
      restart: () => invoke('project_restart'),
    },
    dialog: {
      open_file: (options = {}) => invoke('dialog_open_file', { options }),
      open_files: (options = {}) => invoke('dialog_open_files', { options }),
      open_dir: (options = {}) => invoke('dialog_open_dir', { options }),
      save_file: (options = {}) => invoke('dialog_save_file', { options }),
      message: (message, options = {}) => invoke('dialog_message', { message, options }),
      confirm: (message, options = {}) => invoke('dialog_confirm', { message, options }),
    },
    window: {
      set_title: (title) => invoke('window_set_title', { title }),
      minimize: () => invoke('window_minimize'),
      maximize: () => invoke('window_maximize'),
      restore: () => invoke('window_restore'),
      close: () => invoke('window_close'),
      close_now: () => invoke('window_close_now'),
      hide: () => invoke('window_hide'),
      show: () => invoke('window_show'),
      focus: () => invoke('window_focus'),
      set_size: (width, height) => invoke('window_set_size', { width, height }),
      set_position: (x, y) => invoke('window_set_position', { x, y }),
      placement: () => invoke('window_placement'),
      set_background_color: (color) => invoke('window_set_background_color', { color }),
      set_resizable: (resizable) => invoke('window_set_resizable', { resizable }),
      center: () => invoke('window_center'),
      set_fullscreen: (fullscreen = true) => invoke('window_set_fullscreen', { fullscreen }),
      is_fullscreen: () => invoke('window_is_fullscreen'),
      is_maximized: () => invoke('window_is_maximized'),
      is_minimized: () => invoke('window_is_minimized'),
      is_visible: () => invoke('window_is_visible'),
      set_always_on_top: (enabled = true) => invoke('window_set_always_on_top', { enabled }),
      is_always_on_top: () => invoke('window_is_always_on_top'),
      set_decorations: (visible = true) => invoke('window_set_decorations', { visible }),
      set_skip_taskbar: (enabled = true) => invoke('window_set_skip_taskbar', { enabled }),
      set_close_mode: (mode = 'exit') => invoke('window_set_close_mode', { mode }),
      on_close_requested: async (callback) => {
        const off = listen('qv://window/close_requested', callback);
        try {
          await invoke('window_set_close_intercept', { enabled: true });
        } catch (error) {
          off();
          throw error;
        }
        return async () => {
          off();
          return invoke('window_set_close_intercept', { enabled: false });
        };
      },
      drag: () => invoke('window_drag'),
      start_resize: (edge) => invoke('window_start_resize', { edge }),
      flash: () => invoke('window_flash'),
      open_devtools: () => invoke('window_open_devtools'),
    },
    tray: {
      enable: (options = {}) => invoke('tray_enable', { options }),
      disable: () => invoke('tray_disable'),
      set_icon: (icon) => invoke('tray_set_icon', { icon }),
      set_tooltip: (text) => invoke('tray_set_tooltip', { text }),
      set_menu: (menu = []) => invoke('tray_set_menu', { menu }),
      on_menu_click: (callback) => listen('qv://tray/menu_click', callback),
    },
    clipboard: {
      read_text: () => invoke('clipboard_read_text'),
      write_text: (text) => invoke('clipboard_write_text', { text }),
      clear: () => invoke('clipboard_clear'),
    },
    screen: {
      pick_color: (options = {}) => invoke('screen_pick_color', { options }),
      capture_area: (options = {}) => invoke('screen_capture_area', { options }),
    },
    shortcut: {
      register: (shortcut_id, accelerator, callback) => {
        requireFunction(callback, 'Global shortcut callback must be a function');
        const entry = {};
        entry.cancel = subscribe('qv://shortcut/triggered', (payload) => {
          if (shortcuts.get(shortcut_id) === entry && payload && payload.shortcut_id === shortcut_id) callback(payload);
        });
        return (async () => {
          try {
            await entry.cancel.ready;
            await invoke('shortcut_register', { shortcutId: shortcut_id, accelerator });
          } catch (error) {
            entry.cancel();
            throw error;
          }
          const previous = shortcuts.get(shortcut_id);
          if (previous) previous.cancel();
          shortcuts.set(shortcut_id, entry);
          return async () => {
            if (shortcuts.get(shortcut_id) !== entry) return false;
            const result = await invoke('shortcut_unregister', { shortcutId: shortcut_id });
            entry.cancel();
            if (shortcuts.get(shortcut_id) === entry) shortcuts.delete(shortcut_id);
            return result;
          };
        })();
      },
      unregister: async (shortcut_id) => {
        const result = await invoke('shortcut_unregister', { shortcutId: shortcut_id });
        const entry = shortcuts.get(shortcut_id);
        if (entry) {
          entry.cancel();
          shortcuts.delete(shortcut_id);
        }
        return result;
      },
      unregister_all: async () => {
        const result = await invoke('shortcut_unregister_all');
        for (const entry of shortcuts.values()) entry.cancel();
        shortcuts.clear();
        return result;
      },
    },
    notify: {
      permission_state: () => invoke('notify_permission_state'),
      request_permission: () => invoke('notify_request_permission'),
      show: (options = {}) => invoke('notify_show', { options }),
    },
    drag: {
      on_files: (callback) => listen('qv://drag/files', callback,
                                     (payload) => (payload && Array.isArray(payload.paths) ? payload.paths : [])),
    },
    app: {
      info: (path) => invoke('app_info', { path }),
      run: (path, args = []) => invoke('app_run', { path, args }),
      version: () => invoke('app_version'),
      engine_version: () => invoke('app_engine_version'),
      platform: () => invoke('app_platform'),
      open_url: (url) => invoke('app_open_url', { url }),
      open_path: (path) => invoke('app_open_path', { path }),
      reveal_path: (path) => invoke('app_reveal_path', { path }),
      quit: () => invoke('app_quit'),
      args: () => invoke('app_args'),
      documents_dir: () => invoke('app_documents_dir'),
      watch_path: (path, callback, options = {}) => {
        requireFunction(callback, 'Event callback must be a function');
        watchCounter = (watchCounter + 1) % 1000000000;
        const watchId = 'watch-' + Date.now().toString(36) + '-' + watchCounter.toString(36);
        const off = listen('qv://app/watch_path', (payload) => {
          if (payload && payload.watch_id === watchId) callback(payload);
        });
        return (async () => {
          try {
            await invoke('app_watch_path', { watchId, path, recursive: options.recursive !== false });
          } catch (error) {
            off();
            throw error;
          }
          return async () => {
            off();
            return invoke('app_unwatch_path', { watchId });
          };
        })();
      },
      unwatch_path: (watch_id = null) => invoke('app_unwatch_path', { watchId: watch_id }),
    },
    credential: {
      store: (credential_id, secret) => invoke('credential_store', { credentialId: credential_id, secret }),
      has: (credential_id) => invoke('credential_has', { credentialId: credential_id }),
      delete: (credential_id) => invoke('credential_delete', { credentialId: credential_id }),
    },
    http: {
      stream: (options = {}, callback) => {
        requireFunction(callback, 'Streaming HTTP callback must be a function');
        let requestId;
        if (options.request_id !== undefined && options.request_id !== null) requestId = String(options.request_id);
        else if (window.crypto && typeof window.crypto.randomUUID === 'function') requestId = window.crypto.randomUUID();
        else requestId = 'request-' + Date.now() + '-' + randomHex() + randomHex();
        const off = listen('qv://http/stream', (payload) => {
          if (payload && payload.request_id === requestId) callback(payload);
        });
        return (async () => {
          let result;
          try {
            result = await invoke('http_stream_start', { options: { ...options, request_id: requestId } });
          } catch (error) {
            off();
            throw error;
          }
          return Object.assign({}, result, {
            off,
            cancel: () => invoke('http_stream_cancel', { requestId }),
          });
        })();
      },
      cancel: (request_id) => invoke('http_stream_cancel', { requestId: request_id }),
    },
    workspace: {
      open: (root) => invoke('workspace_open', { root }),
      close: (workspace_id) => invoke('workspace_close', { workspaceId: workspace_id }),
      list: (workspace_id, relative = '', recursive = false) =>
        invoke('workspace_list', { workspaceId: workspace_id, relative, recursive }),
      read: (workspace_id, relative, max_bytes = 1048576) =>
        invoke('workspace_read', { workspaceId: workspace_id, relative, maxBytes: max_bytes }),
      atomic_write: (workspace_id, relative, content, expected_sha256 = null) =>
        invoke('workspace_atomic_write',
               { workspaceId: workspace_id, relative, content, expectedSha256: expected_sha256 }),
    },
    process: {
      start: (options = {}) => invoke('process_start', { options }),
      status: (process_id, task_id, identity) =>
        invoke('process_status', { processId: process_id, taskId: task_id, identity }),
      stop: (process_id, task_id, identity) =>
        invoke('process_stop', { processId: process_id, taskId: task_id, identity }),
      stop_task: (task_id) => invoke('process_stop_task', { taskId: task_id }),
      on_event: (callback) => listen('qv://process/event', callback),
    },
    data: {
      store: (key, value) => invoke('data_store', { key, value }),
      load: (key) => invoke('data_load', { key }),
      prepare_cleanup: () => invoke('data_cleanup_prepare'),
      confirm_cleanup: (confirm_token) => invoke('data_cleanup_confirm', { confirmToken: confirm_token }),
    },
    events: {
      on_backend: (callback) => listen('qv://backend/event', callback),
    },
  };
})();
)JS";

// Lowercasing the key makes Ctrl+R match with Caps Lock or Shift as well, so Ctrl+Shift+R reloads
// too; metaKey covers Cmd+R. The listener sits on the window in the capture phase and so runs
// before listeners on elements inside the page. preventDefault suppresses the key's default
// action, leaving the reload to this handler alone. A reload discards the page's script state,
// including calls that still wait for a reply.
constexpr std::string_view kRefreshKeys = R"JS(window.addEventListener('keydown', (event) => {
  const key = String(event.key || '').toLowerCase();
  if (event.key === 'F5' || ((event.ctrlKey || event.metaKey) && key === 'r')) {
    event.preventDefault();
    window.location.reload();
  }
}, true);
)JS";

// Ids here are strings such as `devtools-1`, while the bridge counts in numbers, so both can
// listen to the same reply event: the bridge finds no pending call under the string, and the
// strict comparison here passes over a numeric 1. The listener is added before the request is
// dispatched, because a reply could arrive during the dispatch, and it is removed on the reply or
// when nobody took the request. A missing relay resolves with null, so the key then does nothing
// and logs no warning; a failed call is logged.
constexpr std::string_view kDevtoolsKeys = R"JS((() => {
  // Its own request to the native relay, so that it works on pages that
  // brought their own window.qv too.
  let last = 0;
  const openDevtools = () => new Promise((resolve, reject) => {
    const id = 'devtools-' + (++last);
    const onReply = (event) => {
      let reply;
      try { reply = JSON.parse(event.detail); } catch (_) { return; }
      if (reply.id !== id) return;
      window.removeEventListener('qv:reply', onReply);
      if (reply.ok) resolve(reply.value); else reject(reply.error);
    };
    window.addEventListener('qv:reply', onReply);
    const taken = !window.dispatchEvent(new CustomEvent('qv:invoke',
      { cancelable: true, detail: JSON.stringify({ id, cmd: 'window_open_devtools', args: {} }) }));
    if (!taken) {
      window.removeEventListener('qv:reply', onReply);
      resolve(null);
    }
  });
  window.addEventListener('keydown', (event) => {
    const key = String(event.key || '').toLowerCase();
    if (event.key === 'F12' || ((event.ctrlKey || event.metaKey) && event.shiftKey && key === 'i')) {
      event.preventDefault();
      openDevtools().catch((error) => console.warn('Failed to open developer tools', error));
    }
  }, true);
})();
)JS";

}  // namespace

// The views returned by this group of functions stay valid for the whole run, since they refer to
// string literals or, for the bridge, to a static string.
std::string_view spinner_script() { return kSpinner; }
std::string_view bridge_script() {
    // Joined once, on the first call; the initialisation of a local static is thread-safe. The
    // order is fixed: the head opens the scope, the middle part defines `send`, and the rest uses
    // it, publishes `window.qv` and closes the scope.
    static const std::string script = std::string(kBridgeHead) + std::string(kBridgeCalls) + std::string(kBridgeRest);
    return script;
}
// To be placed inside a function, as the bridge and the overlay script do, because its names are
// declared at the top level of the text and would otherwise become visible to the page's scripts.
// One copy per page: each copy counts its ids from 1, so two of them would both settle a call on a
// reply with id 1.
std::string_view bridge_calls_script() { return kBridgeCalls; }
std::string_view refresh_keys_script() { return kRefreshKeys; }
std::string_view devtools_keys_script() { return kDevtoolsKeys; }

// The last entry is always the bridge, with the key handlers that apply appended to it. A
// transparent window gets one entry and any other window two; `development` and the devtools
// setting change the text of the last entry but not the number of entries.
std::vector<std::string> main_window_startup_scripts(const AppJson& config, bool development) {
    std::vector<std::string> scripts;
    // The spinner's host paints an opaque background over the whole viewport, which would fill a
    // see-through window until the page has loaded.
    if (!config.window.transparent) scripts.emplace_back(kSpinner);
    // A copy of its own, since the view refers to the shared static text and the handlers are
    // appended for this window only.
    std::string combined(bridge_script());
    // Plain appending works because each text ends with a semicolon and a line break. Without the
    // semicolon, the opening parenthesis of the devtools text would be parsed as a call on the
    // expression before it.
    if (development) combined += kRefreshKeys;
    // Depends on the configuration alone, so F12 also works in a start without `development` when
    // the setting is on. The setting governs just the keys: `window.qv.window.open_devtools` is
    // part of the bridge either way.
    if (config.dev.devtools) combined += kDevtoolsKeys;
    // Moved, because the text is long and not used again here.
    scripts.push_back(std::move(combined));
    return scripts;
}

}  // namespace qv
