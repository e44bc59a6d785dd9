#!/usr/bin/env python3
"""The engine's window, clipboard, dialog and tray commands called from the
page of a real window: geometry and states read back through the commands
and the X server, the clipboard through xclip, dialogs answered with xdotool,
the tray with no tray host, closing through the close request.
Usage: window_control_test.py WINDOW_TEST_APP WORK_FOLDER (run by run_window_tests.sh)."""
import json
import os
import stat
import subprocess
import sys
import threading
import time

from window_driver import Window, check, finish, new_boxes, poll, press, visible_windows, wait_loaded

app, work = sys.argv[1], sys.argv[2]


def call(w, expression):
    """The command's answer, or {"rejected": text}."""
    kind, value = w.eval(f"try {{ return await {expression}; }} catch (e) {{ return {{rejected: String(e)}}; }}")
    return value if kind == "ok" else {"error": value}


def net_wm_state(window_id):
    return subprocess.run(["xprop", "-id", window_id, "_NET_WM_STATE"], capture_output=True, text=True).stdout


def clipboard():
    found = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True, timeout=5)
    return found.stdout if found.returncode == 0 else None


w = Window("--commands")
wait_loaded(w)
[main] = visible_windows("QV Window Test")

# Geometry.
answer = call(w, "qv.window.set_size(500, 300)")
size = poll(lambda: w.eval("return innerWidth === 500 && innerHeight === 300 ? [innerWidth, innerHeight] : null")[1])
check("set_size sets the content area", answer is None and size == [500, 300], f"{answer} {size}")
answer = call(w, "qv.window.set_position(120, 90)")
placed = poll(lambda: (lambda p: p if p["x"] == 120 and p["y"] == 90 else None)(call(w, "qv.window.placement()")))
check("set_position moves the whole window's corner", answer is None and placed is not None, f"{answer} {placed}")
if placed:
    content = placed["content_area"]
    check("placement reads frame, content area and work area",
          content["width"] == 500 and content["height"] == 300 and content["x"] >= 120 and content["y"] >= 90
          and placed["width"] >= 500 and placed["scale_factor"] == 1
          and placed["work_area"] == {"x": 0, "y": 0, "width": 1024, "height": 768}, placed)
for args, text in (("NaN, 5", "invalid args `width` for command `window_set_size`: invalid type: null, expected u32"),
                   ("-1, 5", "invalid args `width` for command `window_set_size`: invalid value: integer `-1`, expected u32"),
                   ("5, 0", "Window width and height must be greater than 0")):
    answer = call(w, f"qv.window.set_size({args})")
    check(f"set_size({args}) is refused with its text", answer == {"rejected": text}, answer)
answer = call(w, "qv.window.set_background_color('#12 45')")
check("a colour that does not parse is refused", answer == {"rejected": "Window background color must use #RRGGBB format"},
      answer)

# States, as the window manager reports them.
answer = call(w, "qv.window.set_fullscreen()")
full = call(w, "qv.window.is_fullscreen()")
check("set_fullscreen answers once the window is full-screen",
      answer is None and full is True and "_NET_WM_STATE_FULLSCREEN" in net_wm_state(main), f"{answer} {full}")
call(w, "qv.window.set_fullscreen(false)")
full = call(w, "qv.window.is_fullscreen()")
check("and leaves it again", full is False and "FULLSCREEN" not in net_wm_state(main), full)
answer = call(w, "qv.window.set_always_on_top()")
above = call(w, "qv.window.is_always_on_top()")
check("always on top reaches the window manager", answer is None and above is True
      and poll(lambda: "_NET_WM_STATE_ABOVE" in net_wm_state(main)), f"{answer} {above} {net_wm_state(main)}")
call(w, "qv.window.set_always_on_top(false)")
above = call(w, "qv.window.is_always_on_top()")
check("and leaves it again", above is False and poll(lambda: "ABOVE" not in net_wm_state(main)), above)
answers = [call(w, "qv.window.minimize()"), call(w, "qv.window.is_minimized()"), call(w, "qv.window.restore()"),
           call(w, "qv.window.is_minimized()"), call(w, "qv.window.is_visible()"), call(w, "qv.window.maximize()"),
           call(w, "qv.window.is_maximized()"), call(w, "qv.window.restore()")]
maximized = poll(lambda: call(w, "qv.window.is_maximized()") is False)
check("minimize, maximize and restore, read back", answers == [None, True, None, False, True, None, True, None]
      and maximized, answers)

# A native move from the page's mousedown, released by the mouse going up.
call(w, "qv.window.set_position(120, 90)")
before = poll(lambda: (lambda p: p if p["x"] == 120 and p["y"] == 90 else None)(call(w, "qv.window.placement()")))
w.eval("addEventListener('mousedown', () => { window.dragged = qv.window.drag().then(() => 'done'); }, {once: true});"
       "return true")
x, y = before["content_area"]["x"] + 200, before["content_area"]["y"] + 150
subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "mousedown", "1"], check=False)
poll(lambda: w.eval("return !!window.dragged")[1], timeout=5)
subprocess.run(["xdotool", "mousemove", "--sync", str(x + 40), str(y + 30)], check=False)
subprocess.run(["xdotool", "mousemove", "--sync", str(x + 80), str(y + 60), "mouseup", "1"], check=False)
kind, dragged = w.eval("return await window.dragged")
after = poll(lambda: (lambda p: p if p["x"] != before["x"] else None)(call(w, "qv.window.placement()")), timeout=5)
check("drag answers when the button is up, and the window moved", dragged == "done" and after is not None
      and after["x"] - before["x"] >= 60 and after["y"] - before["y"] >= 40, f"{dragged} {before} {after}")

# A native resize from the bottom-right corner, started by the page's mousedown.
start = after or before
w.eval("addEventListener('mousedown', () => { window.resized = qv.window.start_resize(' bottom_right '); }, {once: true});"
       "return true")
x = start["content_area"]["x"] + start["content_area"]["width"] - 5
y = start["content_area"]["y"] + start["content_area"]["height"] - 5
subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "mousedown", "1"], check=False)
poll(lambda: w.eval("return !!window.resized")[1], timeout=5)
subprocess.run(["xdotool", "mousemove", "--sync", str(x + 30), str(y + 20)], check=False)
subprocess.run(["xdotool", "mousemove", "--sync", str(x + 60), str(y + 40), "mouseup", "1"], check=False)
kind, resized = w.eval("return await window.resized")
grown = poll(lambda: (lambda p: p if p["content_area"]["width"] > 500 else None)(call(w, "qv.window.placement()")), 5)
check("start_resize lets the mouse resize from the corner", resized is None and grown is not None
      and grown["content_area"]["width"] >= 540 and grown["content_area"]["height"] >= 320, f"{resized} {grown}")
answer = call(w, "qv.window.start_resize('top-left')")
check("an edge written with a hyphen is refused", answer == {"rejected": "Unsupported resize direction: top-left"}, answer)

call(w, "qv.window.center()")
centred = poll(lambda: (lambda p: p if abs(p["x"] - (1024 - p["width"]) // 2) <= 1
                        and abs(p["y"] - (768 - p["height"]) // 2) <= 1 else None)(call(w, "qv.window.placement()")))
check("center puts the window in the middle of the work area", centred is not None, centred)
call(w, "qv.window.set_skip_taskbar()")
check("skip_taskbar reaches the window manager", poll(lambda: "SKIP_TASKBAR" in net_wm_state(main)))
call(w, "qv.window.set_skip_taskbar(false)")
call(w, "qv.window.set_decorations(false)")
check("set_decorations(false) takes the frame away", w.state().startswith("visible 1 decorated 0"))
call(w, "qv.window.set_decorations()")

call(w, "qv.window.set_title('  spaced title ')")
title = poll(lambda: "spaced title" in subprocess.run(["xprop", "-id", main, "_NET_WM_NAME"], capture_output=True,
                                                      text=True).stdout)
check("a title is set with its spaces", title)
call(w, "qv.window.set_title('QV Window Test')")

# The clipboard, against another program on the same X server.
call(w, "qv.clipboard.write_text('  two\\nlines ')")
check("written text is what other programs read", poll(lambda: clipboard() == "  two\nlines "), repr(clipboard()))
subprocess.run(["xclip", "-i", "-selection", "clipboard"], input="from xclip", text=True,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=5)
answer = poll(lambda: call(w, "qv.clipboard.read_text()") == "from xclip" and "from xclip")
check("text another program put there is read", answer == "from xclip", answer)
call(w, "qv.clipboard.clear()")
answer = call(w, "qv.clipboard.read_text()")
check("a cleared clipboard reads as the empty text", answer == "" and clipboard() is None, f"{answer!r} {clipboard()!r}")
call(w, "qv.clipboard.write_text('')")
check("an empty text is written too", call(w, "qv.clipboard.read_text()") == "")

# Dialogs: two open at once, each answered on its own; other commands go on meanwhile.
target = os.path.join(work, "new-file.txt")
w.eval("window.answers = {};"
       f"qv.dialog.save_file({{title: 'Save it', default_path: {json.dumps(target)}}}).then((v) => answers.save = v);"
       "qv.dialog.confirm('Go on?').then((v) => answers.confirm = v); return true")
saves = new_boxes([], "Save it")
confirms = new_boxes([], "Confirm")
visible = call(w, "qv.window.is_visible()")
check("both dialogs open and the window's commands still answer", len(saves) == 1 and len(confirms) == 1 and visible,
      f"{saves} {confirms} {visible}")
for box in confirms:
    press(box, "Return")
answers = poll(lambda: w.eval("return 'confirm' in answers ? answers : null")[1])
check("the confirmation answers while the save dialog stays open", answers == {"confirm": True}, answers)
for box in saves:
    press(box, "Return")
answers = poll(lambda: w.eval("return 'save' in answers ? answers : null")[1])
check("the save dialog proposes the default path's name in its folder", (answers or {}).get("save") == target, answers)
w.eval("qv.dialog.message('Done', {kind: 'error'}).then((v) => answers.message = v); return true")
for box in new_boxes([], "Notice"):
    press(box, "Escape")
answers = poll(lambda: w.eval("return 'message' in answers ? answers : null")[1])
check("a message answers null when closed", answers is not None and answers["message"] is None, answers)

# The tray, with no tray host on the bus.
answers = [call(w, e) for e in ("qv.tray.enable({})", "qv.tray.set_tooltip('Tip')",
                                "qv.tray.set_menu([{id: 'a', text: 'A'}, {type: 'separator'}, {id: 'b', text: 'B', enabled: false}])",
                                "qv.tray.enable({tooltip: 'Again', menu: []})", "qv.tray.disable()", "qv.tray.disable()")]
check("tray commands answer with no tray host", answers == [None] * 6, answers)
answer = call(w, "qv.tray.set_tooltip('Tip')")
check("a disabled tray says so", answer == {"rejected": "The tray is not currently enabled"}, answer)
answer = call(w, f"qv.tray.set_icon({json.dumps(os.path.join(work, 'missing.png'))})")
check("a missing icon file is refused", str(answer.get("rejected", "")).startswith("Read tray icon file failed: "), answer)

# A notification server and a tray host of the test's own from here on.
# The system's Python, which has Debian's D-Bus bindings.
recorder = subprocess.Popen([os.environ.get("RECORDER_PY", "/usr/bin/python3"), os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                          "recording_services.py")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
records = []
record_cond = threading.Condition()


def read_records():
    for line in recorder.stdout:
        with record_cond:
            records.append(json.loads(line))
            record_cond.notify_all()


def next_record(key, timeout=10):
    deadline = time.monotonic() + timeout
    with record_cond:
        while True:
            for i, record in enumerate(records):
                if key in record:
                    del records[: i + 1]
                    return record[key]
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            record_cond.wait(left)


def recorder_send(line):
    recorder.stdin.write(line + "\n")
    recorder.stdin.flush()


def tray_item(wanted):
    """The tray host's view of the item once `wanted` holds for it (or the last one read)."""
    item = None
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        recorder_send("describe")
        item = next_record("item", timeout=2) or item
        if item and wanted(item):
            return item
        time.sleep(0.2)
    return item


threading.Thread(target=read_records, daemon=True).start()
next_record("ready")

answer = call(w, "qv.notify.show()")
note = next_record("notify")
check("a notification without options carries the application's title", answer is None and note == {
    "app": "QV Control Test", "summary": "QV Control Test", "body": ""}, f"{answer} {note}")
call(w, "qv.notify.show({title: 'Hello', body: ' two words '})")
note = next_record("notify")
check("a notification shows its title and body as given", note == {
    "app": "QV Control Test", "summary": "Hello", "body": " two words "}, note)

w.eval("window.clicks = []; qv.tray.on_menu_click((id) => clicks.push(id)); return true")
answer = call(w, "qv.tray.enable({tooltip: 'Tip', menu: [{id: 'a', text: 'A'}, {type: 'separator'},"
                 " {id: 'b', text: 'B', enabled: false}]})")
item = tray_item(lambda i: i["title"] == "Tip" and [(m[0], m[1]) for m in i["menu"]] == [("A", True), ("", True),
                                                                                           ("B", False)])
check("an enabled tray reaches the tray host with its tooltip as title and its menu", answer is None and item is not None
      and item["id"] == "qv-main-tray" and item["title"] == "Tip"
      and [(m[0], m[1]) for m in item["menu"]] == [("A", True), ("", True), ("B", False)]
      and os.path.isfile(os.path.join(item["theme_path"], item["icon"] + ".png"))
      and stat.S_IMODE(os.stat(item["theme_path"]).st_mode) == 0o700, item)
recorder_send("click A")
next_record("clicked")
clicks = poll(lambda: w.eval("return clicks.length ? clicks : null")[1])
check("a click on a menu item reaches the page", clicks == ["a"], clicks)
call(w, "qv.tray.disable()")

# Closing: the close mode "tray" hides the window and leaves the default tray.
answer = call(w, "qv.window.set_close_mode('tray')")
item = tray_item(lambda i: [m[0] for m in i["menu"]] == ["Show Window", "Quit"] and i["title"] == "QV Control Test")
check("close mode tray shows the default tray", answer is None and item is not None
      and [m[0] for m in item["menu"]] == ["Show Window", "Quit"], item)
call(w, "qv.window.close()")
state = poll(lambda: (lambda s: s if s.startswith("visible 0") else None)(w.state()))
check("close mode tray: a close request hides the window", state is not None, state)
recorder_send("click Show Window")
state = poll(lambda: (lambda s: s if s.startswith("visible 1") else None)(w.state()))
check("the tray's Show Window shows it again and the page hears of it", state is not None
      and poll(lambda: w.eval("return clicks")[1] == ["a", "show"]), state)
call(w, "qv.window.set_close_mode('exit')")
w.eval("window.closes = 0; window.stop = qv.window.on_close_requested(() => closes++); return true")
poll(lambda: call(w, "qv.window.close()") is None and w.eval("return closes")[1])
check("an intercepted close() only tells the page", w.eval("return closes")[1] >= 1 and w.state().startswith("visible 1"))
recorder_send("click Quit")
check("the default tray's Quit ends the application with status 0", w.proc.wait(timeout=20) == 0)
recorder.stdin.close()
recorder.wait(timeout=10)
finish()
