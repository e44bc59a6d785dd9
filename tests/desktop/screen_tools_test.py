#!/usr/bin/env python3
"""The screen tools and global shortcuts under a real X server: colours
picked and areas captured through the overlay window over a root window of
a known colour, the captured area on the clipboard as PNG, cancelling by
Esc and by closing the overlay, and a shortcut pressed with xdotool
reaching the page. Usage: screen_tools_test.py WINDOW_TEST_APP WORK_FOLDER."""
import struct
import subprocess
import zlib

from window_driver import Window, check, finish, poll, visible_windows, wait_loaded

OVERLAY = "ZI Dizudo Riraruza"
subprocess.run(["xsetroot", "-solid", "#FF8000"], check=True)
w = Window("--screen-tools")
wait_loaded(w)


def start(expression):
    """Starts a page call that settles later; result() reads its outcome."""
    w.eval("window.outcome = undefined; (" + expression + ").then((v) => { window.outcome = {ok: v}; },"
           " (e) => { window.outcome = {err: String(e && e.message !== undefined ? e.message : e)}; }); return true")


def outcome():
    return w.eval("return window.outcome === undefined ? null : window.outcome")[1]


def result():
    return poll(outcome)


def until_settled(*actions):
    """Does what the user does on the overlay until the page call settles:
    what happens before the overlay's page has loaded is not seen."""
    for _ in range(20):
        xdotool(*actions)
        answer = poll(outcome, timeout=0.5)
        if answer:
            return answer
    return outcome()


def overlays():
    return poll(lambda: visible_windows(OVERLAY))


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else (b if pb <= pc else c)


def png_pixels(data):
    """Width, height and rows of an 8-bit RGB or RGBA PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", data[:8]
    pos, idat, width, height, channels = 8, b"", 0, 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, _depth, colour = struct.unpack(">IIBB", body[:10])
            channels = {2: 3, 6: 4}[colour]
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw, stride = zlib.decompress(idat), width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b, c = previous[i], (previous[i - channels] if i >= channels else 0)
            line[i] = (line[i] + [0, a, b, (a + b) // 2, paeth(a, b, c)][kind]) & 255
        rows.append(line)
        previous = line
    return width, height, channels, rows


# A colour picked with the pointer, outside the main window.
start("qv.screen.pick_color()")
found = overlays()
geometry = subprocess.run(["xdotool", "getwindowgeometry", found[0]] if found else ["true"], capture_output=True,
                          text=True).stdout
check("the pick opens one overlay over the whole screen", len(found) == 1 and "1024x768" in geometry,
      f"{found} {geometry}")


def screen_at(x, y):
    w.send(f"screen {x} {y}")
    return [int(c) for c in w.expect("screen ").split()]


# The overlay shows the captured screen under its tint: orange, a little darker.
shown = poll(lambda: (lambda c: c if c != [255, 128, 0] else None)(screen_at(1000, 700)), timeout=5)
check("the overlay shows the captured screen under a faint tint",
      shown and 215 <= shown[0] <= 235 and 105 <= shown[1] <= 125 and shown[2] <= 10, shown)
kind, second = w.eval("try { await qv.screen.capture_area(); return 'started'; } catch (e) { return String(e); }")
check("a second session is refused while one runs",
      second == "A screen color-picker or capture session is already in progress", second)
value = until_settled("mousemove", "1000", "700", "click", "1")
check("a click picks the colour under the pointer and copies its hex text",
      value == {"ok": {"x": 1000, "y": 700, "r": 255, "g": 128, "b": 0, "a": 255, "rgb": 16744448, "hex": "#FF8000",
                       "rgba": [255, 128, 0, 255], "clipboard": True}}, value)
w.send("clipboard")
check("the hex text went to the clipboard", w.expect("clipboard ") == "#FF8000")
check("the overlay closes after the pick", poll(lambda: not visible_windows(OVERLAY)))

# An area dragged on the overlay, then read back from the clipboard as PNG.
start("qv.screen.capture_area()")
overlays()
value = until_settled("mousemove", "900", "600", "mousedown", "1", "mousemove", "920", "610", "mousemove", "950",
                      "630", "mouseup", "1")
check("a drag captures the area with its desktop position",
      value == {"ok": {"x": 900, "y": 600, "width": 50, "height": 30, "clipboard": True}}, value)
png = subprocess.run(["xclip", "-selection", "clipboard", "-t", "image/png", "-o"], capture_output=True).stdout
try:
    width, height, channels, rows = png_pixels(png)
    first = list(rows[0][:3])
except (AssertionError, KeyError, zlib.error, struct.error) as error:
    width, height, first = 0, 0, str(error)
check("the captured area is on the clipboard as a PNG of its pixels", (width, height, first) == (50, 30, [255, 128, 0]),
      f"{width}x{height} {first}")

# Esc on the overlay (which has the focus), then the overlay closed by the window manager.
start("qv.screen.pick_color({copy_to_clipboard: false})")
overlays()
check("Esc cancels the session and the page gets null", until_settled("key", "Escape") == {"ok": None})
start("qv.screen.capture_area()")
found = overlays()
xdotool("windowactivate", "--sync", found[0], "key", "alt+F4")
check("closing the last overlay ends the session as cancelled", result() == {"ok": None})
start("qv.screen.pick_color()")
overlays()
check("a new session starts after that", until_settled("key", "Escape") == {"ok": None})

# The overlay's start-up script, run in the main window: it refuses other
# commands itself, and the access check refuses the overlay commands there.
w.send("overlay-script")
script = w.expect("overlay-script ")
kind, value = w.eval("(new Function(" + script + "))();"
                     " try { __QV_SCREEN_OVERLAY__.invoke('window_close'); return 'sent'; } catch (e) { return e.message; }")
check("the overlay script refuses other commands before sending", value == "Screen overlay command is not allowed", value)
kind, value = w.eval("try { await __QV_SCREEN_OVERLAY__.invoke('screen_overlay_cancel', {sessionId: 1}); return 'ran'; }"
                     " catch (e) { return String(e); }")
check("overlay commands are refused to the main window", value == "Command screen_overlay_cancel not allowed by ACL",
      value)

# A global shortcut pressed anywhere reaches the page's callback.
kind, value = w.eval("window.presses = []; await qv.shortcut.register('save', 'Ctrl+Shift+S',"
                     " (p) => presses.push(p)); return true")
check("a shortcut registers", value is True, value)
kind, value = w.eval("try { await qv.shortcut.register('other', 'control+shift+s', () => {}); return 'registered'; }"
                     " catch (e) { return String(e); }")
check("another id with the same combination is refused", value == "Shortcut is already registered by `save`", value)
xdotool("key", "ctrl+shift+s")
value = poll(lambda: w.eval("return presses.length ? presses : null")[1])
check("the press reaches the page once", value == [{"shortcut_id": "save", "accelerator": "Ctrl+Shift+S"}], value)
kind, value = w.eval("return await qv.shortcut.unregister('save')")
check("the shortcut unregisters", value is True, value)

w.proc.stdin.close()
check("the program ends when its input does", w.proc.wait(timeout=20) == 0)
finish()
