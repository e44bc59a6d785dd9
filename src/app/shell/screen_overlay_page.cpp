// The page of the screen-selection overlay windows and the start-up script
// that lets it reach the four overlay commands and nothing else.
#include "app/shell/overlay_windows.h"
#include "app/shell/protocol_handler.h"
#include "app/shell/startup_scripts.h"

namespace qv {

namespace {

// Opens a function scope and leaves it open: this text, the bridge's call functions and
// kOverlayRest make one script only when joined in that order. The scope keeps `send` and its map
// of waiting calls local instead of turning them into globals of the page. The own-property test
// ends a second run in the same window early; without it the second defineProperty would throw,
// since the property is not configurable and its value would be a new object, and a second reply
// listener would stay behind.
constexpr std::string_view kOverlayHead = R"JS((() => {
  if (Object.prototype.hasOwnProperty.call(window, '__QV_SCREEN_OVERLAY__')) return;
)JS";
// Closes the scope kOverlayHead opened and relies on the `send` defined between the two. `invoke`
// checks the name against the list before anything is sent and throws at once for another name,
// while a native failure comes back as a rejected promise; the page's `call` turns both into a
// rejection. Freezing the object keeps `invoke` from being replaced, and the non-writable,
// non-configurable property keeps the object itself from being replaced. A new command of the
// overlay page has to be added to `allowed`, or its call throws here.
constexpr std::string_view kOverlayRest = R"JS(  const allowed = ['screen_overlay_sample', 'screen_overlay_pick', 'screen_overlay_capture', 'screen_overlay_cancel'];
  const invoke = (cmd, args = {}) => {
    if (!allowed.includes(cmd)) throw new Error('Screen overlay command is not allowed');
    return send(cmd, args);
  };
  Object.defineProperty(window, '__QV_SCREEN_OVERLAY__',
    { value: Object.freeze({ invoke }), configurable: false, enumerable: false, writable: false });
})();
)JS";

// Pointer positions are CSS pixels, and `physical` scales them by devicePixelRatio, floors them
// and clamps them to the last device pixel: at ratio 1.5 in a window 1000 wide, clientX 1000 gives
// 1500 and becomes 1499. Moves only overwrite `pendingSample`, so one sample is in flight at a
// time and the newest position wins. `busy` is set before a pick, capture or cancel and cleared
// only when that call fails, so a finished overlay sends no second command. A drag of less than 2
// device pixels in width or height is dropped and the user can drag again.
constexpr std::string_view kOverlayPage = R"HTML(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, user-scalable=no">
<title>QV Screen Overlay</title>
<style>
  html, body { margin: 0; width: 100%; height: 100%; overflow: hidden; background: transparent;
    cursor: crosshair; user-select: none; -webkit-user-select: none; font-family: sans-serif; }
  * { cursor: crosshair; }
  #tint { position: fixed; inset: 0; background: rgba(3,8,20,.12); pointer-events: none; }
  body.capture #tint { background: rgba(3,8,20,.32); }
  #hint { position: fixed; top: 18px; left: 50%; transform: translateX(-50%); padding: 7px 14px;
    border-radius: 8px; background: rgba(12,18,31,.86); color: #fff; font-size: 13px;
    white-space: nowrap; pointer-events: none; }
  #crosshair { position: fixed; width: 0; height: 0; display: none; pointer-events: none; }
  #crosshair .ring { position: absolute; left: -11px; top: -11px; width: 20px; height: 20px;
    border: 1px solid #fff; border-radius: 50%; box-shadow: 0 0 0 1px rgba(0,0,0,.5); }
  #crosshair .h { position: absolute; left: -19px; top: 0; width: 38px; height: 1px; background: #fff; }
  #crosshair .v { position: absolute; left: 0; top: -19px; width: 1px; height: 38px; background: #fff; }
  #badge { position: fixed; display: none; padding: 6px 8px; border-radius: 6px; background: rgba(12,18,31,.86);
    color: #fff; pointer-events: none; }
  #badge .row { display: flex; align-items: center; gap: 8px; }
  #swatch { width: 24px; height: 24px; border-radius: 4px; border: 1px solid rgba(255,255,255,.6); background: #000000; }
  #hex { font: 13px monospace; }
  #coords { font-size: 11px; margin-top: 4px; opacity: .85; }
  #selection { position: fixed; display: none; border: 1px solid #8fd3ff; background: rgba(143,211,255,.08);
    box-shadow: 0 0 0 9999px rgba(3,8,20,.46); pointer-events: none; }
  #size { position: absolute; right: 0; top: 100%; margin-top: 4px; padding: 2px 6px; border-radius: 4px;
    background: rgba(12,18,31,.86); color: #fff; font: 11px monospace; white-space: nowrap; }
</style>
</head>
<body>
<div id="tint"></div>
<div id="selection"><div id="size"></div></div>
<div id="crosshair"><div class="ring"></div><div class="h"></div><div class="v"></div></div>
<div id="badge"><div class="row"><div id="swatch"></div><div id="hex">#000000</div></div><div id="coords"></div></div>
<div id="hint"></div>
<script>
(() => {
  const fragment = new URLSearchParams(window.location.hash.slice(1));
  const sessionId = Number(fragment.get('session_id'));
  const monitorIndex = Number(fragment.get('monitor_index'));
  const capture = fragment.get('mode') === 'capture_area';
  const $ = (id) => document.getElementById(id);
  const hint = $('hint'), crosshair = $('crosshair'), badge = $('badge'), selection = $('selection');
  document.body.classList.toggle('capture', capture);
  hint.textContent = capture ? 'Drag to capture an area · Right-click or press Esc to cancel'
                             : 'Click to pick a color · Right-click or press Esc to cancel';
  const overlay = window.__QV_SCREEN_OVERLAY__;
  const call = (cmd, args) => {
    try { return Promise.resolve(overlay.invoke(cmd, args)); } catch (error) { return Promise.reject(error); }
  };
  const showError = (error) => { hint.textContent = error && error.message !== undefined ? error.message : String(error); };

  let busy = false, dragStart = null, pendingSample = null, sampling = false;
  const ratio = () => window.devicePixelRatio || 1;
  const clamp = (value, low, high) => Math.min(Math.max(value, low), high);
  const physical = (clientX, clientY) => {
    const r = ratio();
    return {
      x: clamp(Math.floor(clientX * r), 0, Math.max(0, Math.floor(window.innerWidth * r) - 1)),
      y: clamp(Math.floor(clientY * r), 0, Math.max(0, Math.floor(window.innerHeight * r) - 1)),
    };
  };

  const sampleNext = () => {
    if (!pendingSample || sampling) return;
    sampling = true;
    requestAnimationFrame(() => {
      const point = pendingSample;
      pendingSample = null;
      call('screen_overlay_sample', { sessionId, monitorIndex, x: point.x, y: point.y }).then((color) => {
        $('swatch').style.background = color.hex;
        $('hex').textContent = color.hex;
        $('coords').textContent = color.x + ', ' + color.y + ' · ' + color.rgb;
      }, showError).then(() => {
        sampling = false;
        if (pendingSample) sampleNext();
      });
    });
  };

  const drawSelection = (endX, endY) => {
    const left = Math.min(dragStart.x, endX), top = Math.min(dragStart.y, endY);
    const width = Math.abs(endX - dragStart.x), height = Math.abs(endY - dragStart.y);
    Object.assign(selection.style, { display: 'block', left: left + 'px', top: top + 'px',
                                     width: width + 'px', height: height + 'px' });
    $('size').textContent = Math.round(width * ratio()) + ' × ' + Math.round(height * ratio());
  };

  window.addEventListener('pointermove', (event) => {
    crosshair.style.display = 'block';
    crosshair.style.left = event.clientX + 'px';
    crosshair.style.top = event.clientY + 'px';
    if (!capture) {
      badge.style.display = 'block';
      badge.style.left = Math.min(event.clientX + 18, window.innerWidth - 158) + 'px';
      badge.style.top = Math.min(event.clientY + 22, window.innerHeight - 76) + 'px';
      pendingSample = physical(event.clientX, event.clientY);
      sampleNext();
    } else if (dragStart) {
      drawSelection(event.clientX, event.clientY);
    }
  });

  window.addEventListener('pointerdown', (event) => {
    if (busy || event.button !== 0 || !capture) return;
    dragStart = { x: event.clientX, y: event.clientY };
    drawSelection(event.clientX, event.clientY);
    try { document.body.setPointerCapture(event.pointerId); } catch (_) {}
  });

  window.addEventListener('pointerup', (event) => {
    if (busy || event.button !== 0) return;
    if (!capture) {
      busy = true;
      const point = physical(event.clientX, event.clientY);
      call('screen_overlay_pick', { sessionId, monitorIndex, x: point.x, y: point.y })
        .catch((error) => { showError(error); busy = false; });
      return;
    }
    if (!dragStart) return;
    const r = ratio();
    const endX = clamp(event.clientX, 0, window.innerWidth), endY = clamp(event.clientY, 0, window.innerHeight);
    const start = physical(Math.min(dragStart.x, endX), Math.min(dragStart.y, endY));
    const width = Math.min(Math.floor(window.innerWidth * r) - start.x, Math.round(Math.abs(endX - dragStart.x) * r));
    const height = Math.min(Math.floor(window.innerHeight * r) - start.y, Math.round(Math.abs(endY - dragStart.y) * r));
    if (width < 2 || height < 2) {
      dragStart = null;
      selection.style.display = 'none';
      return;
    }
    busy = true;
    call('screen_overlay_capture', { sessionId, monitorIndex, x: start.x, y: start.y, width, height })
      .catch((error) => { showError(error); busy = false; });
  });

  const cancel = () => {
    if (busy) return;
    busy = true;
    call('screen_overlay_cancel', { sessionId }).catch((error) => { showError(error); busy = false; });
  };
  window.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    event.stopImmediatePropagation();
    cancel();
  }, true);
  window.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    cancel();
  });
})();
</script>
</body>
</html>
)HTML";

}  // namespace

// Returns a fresh copy of the same text for every overlay window. Session id, monitor index and
// mode are not written into the HTML; the page reads them from the fragment of its URL, so whoever
// loads it must put `session_id`, `monitor_index` and `mode` there. A mode other than
// `capture_area` makes it a color picker.
std::string screen_overlay_page_html() { return std::string(kOverlayPage); }

// The page reads `__QV_SCREEN_OVERLAY__` once, at the top of its own script, so this text has to
// run before the document's scripts do. If it ran later, `overlay` would stay undefined and every
// `call` would reject, Esc and right-click included.
std::string_view screen_overlay_startup_script() {
    // Joined on the first call and kept, so the returned view stays valid after the function ends;
    // a view of an ordinary local string would dangle. The initialisation of a local static is
    // thread-safe. The middle part brings `send`, which kOverlayRest needs in the same scope.
    static const std::string script =
        std::string(kOverlayHead) + std::string(bridge_calls_script()) + std::string(kOverlayRest);
    return script;
}

}  // namespace qv
