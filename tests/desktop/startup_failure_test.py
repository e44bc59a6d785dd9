#!/usr/bin/env python3
"""The start-up failure box under a real X server: a window error shows it
until it is closed, other errors and a missing display show none, and the
text always reaches standard error.
Usage: startup_failure_test.py STARTUP_FAILURE_APP WORK_FOLDER QV_APP
(run by run_window_tests.sh)."""
import os
import subprocess
import sys
import time

app, work, qv_app = sys.argv[1], sys.argv[2], sys.argv[3]
caption = "QV desktop app startup failed"
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def boxes():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", caption], capture_output=True, text=True)
    return found.stdout.split()


def wait_for_box(timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ids = boxes()
        if ids:
            return ids[0]
        time.sleep(0.1)
    return None


# A WebView error: the box stays until it is answered.
proc = subprocess.Popen([app, "webview", "cannot create the web view"], stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True)
box = wait_for_box()
check(box is not None, "a WebView error shows the box")
if box:
    time.sleep(0.5)
    check(proc.poll() is None, "the program waits while the box is shown")
    # Focused as a user would click it, then answered with the keyboard.
    subprocess.run(["xdotool", "windowactivate", "--sync", box], check=False)
    subprocess.run(["xdotool", "windowfocus", "--sync", box], check=False)
    subprocess.run(["xdotool", "key", "--clearmodifiers", "Return"], check=False)
try:
    out, err = proc.communicate(timeout=20)
except subprocess.TimeoutExpired:
    proc.kill()
    out, err = proc.communicate()
check(out == "box shown\n", f"the box was reported shown: {out!r}")
check(err == "The QV desktop app could not open its window.\n\nOriginal error:\n"
             "WebView error: cannot create the web view\n", f"the box's text on standard error: {err!r}")
check(not boxes(), "the box is gone once answered")

# Any other start-up error, and a window error without a display: no box.
for kind, env, expected in [("config", os.environ, "Configuration error: knowledge\n"),
                            ("webview", {k: v for k, v in os.environ.items() if k != "DISPLAY"},
                             "The QV desktop app could not open its window.\n\nOriginal error:\nWebView error: x\n")]:
    text = "knowledge" if kind == "config" else "x"
    done = subprocess.run([app, kind, text], capture_output=True, text=True, timeout=20, env=env)
    check(done.stdout == "no box\n", f"{kind} without the box: {done.stdout!r}")
    check(done.stderr == expected, f"{kind} text on standard error: {done.stderr!r}")

# The engine's own unknown-command error names no window: it is printed only.
folder = os.path.join(work, "empty")
os.makedirs(folder, exist_ok=True)
done = subprocess.run([qv_app, "edge"], capture_output=True, text=True, timeout=30, cwd=folder)
check(done.returncode == 1, f"qv_app edge ends with status 1: {done.returncode}")
check(done.stderr.startswith("Configuration error: Unknown command: edge\n"), f"its text: {done.stderr!r}")
check(not boxes(), "qv_app edge shows no box")

print("startup failure tests:", "failed" if failures else "passed")
sys.exit(1 if failures else 0)
