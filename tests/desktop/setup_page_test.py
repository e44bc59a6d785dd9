#!/usr/bin/env python3
"""The setup page under a real X server, as a user fills it in: the project
is written into the folder with the page's settings and, three seconds
after, the engine is started again on the folder; a folder that already
holds a starter file keeps the form open with the refusal.
Usage: setup_page_test.py SETUP_PAGE_APP WORK_FOLDER (run by run_window_tests.sh)."""
import json
import os
import subprocess
import sys
import time

from window_driver import WindowProgram

app, work = sys.argv[1], sys.argv[2]
failures = []


def check(condition, what):
    print(("PASS " if condition else "FAIL ") + what, file=sys.stderr)
    if not condition:
        failures.append(what)


class Page(WindowProgram):
    def __init__(self, folder, engine):
        super().__init__(app, engine, cwd=folder)
        if not self.wait_for('return document.readyState === "complete" && !!document.getElementById("intro")'):
            raise AssertionError("the setup page did not load")

    def value(self, body):
        kind, value = self.eval(body)
        if kind != "ok":
            raise AssertionError("page script failed: " + value)
        return value

    def wait_for(self, body, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = self.value(body)
            if value:
                return value
            time.sleep(0.1)
        return None

    def end(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            return self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


# What a user does on the form: the start button, the fields, server mode.
FILL = """
document.getElementById("start").click();
document.getElementById("appName").value = "Notes";
document.getElementById("title").value = "My Notes";
const server = document.querySelector("input[name=mode][value=server]");
server.checked = true;
server.dispatchEvent(new Event("change"));
document.getElementById("console").checked = true;
document.getElementById("create").click();
return true;
"""

engine = os.path.join(work, "engine.sh")
log = os.path.join(work, "engine.log")
with open(engine, "w") as f:
    f.write(f"#!/bin/sh\n{{ pwd; for a in \"$@\"; do echo \"[$a]\"; done; }} > '{log}.part'\nmv '{log}.part' '{log}'\n")
os.chmod(engine, 0o700)

folder = os.path.join(work, "new-project")
os.makedirs(folder)
page = Page(folder, engine)
check(page.value('return !document.getElementById("intro").hidden') is True, "the intro view is shown first")
page.value(FILL)
files = page.wait_for('return !document.getElementById("done").hidden && document.getElementById("files").textContent')
check(files == "app.json, main.qv, server.qv, www/main.qv", f"the created files are listed: {files!r}")
with open(os.path.join(folder, "app.json")) as f:
    config = json.load(f)
check(config["app"]["name"] == "Notes" and config["app"]["title"] == "My Notes", "app.json has the name and title")
check(config["app"]["mode"] == "server" and config["app"]["entry"] == "http://127.0.0.1:18280",
      f"server mode with the loopback entry: {config['app']['mode']} {config['app']['entry']}")
check(config["window"]["width"] == 900 and config["window"]["height"] == 700, "the page's window size")
check(config["dev"] == {"watch": True, "delay": 500, "devtools": True, "console": True},
      f"the developer options: {config['dev']}")
started = time.monotonic()
try:
    page.expect("restarting", timeout=15)
    waited = time.monotonic() - started
    check(waited >= 1.5, f"the restart waits for the page's delay: {waited:.1f}s")
except AssertionError as error:
    check(False, str(error))
for _ in range(200):
    if os.path.exists(log):
        break
    time.sleep(0.05)
with open(log) as f:
    real = os.path.realpath(folder)
    check(f.read() == f"{real}\n[run]\n[{real}]\n", "the new engine runs the folder")
check(page.end() == 0, "the old engine ends with status 0")

# A starter file already there: the refusal in the message line, the form kept.
taken = os.path.join(work, "taken")
os.makedirs(taken)
open(os.path.join(taken, "main.qv"), "w").close()
page = Page(taken, engine)
page.value(FILL.replace("value=server", "value=static"))
message = page.wait_for('return document.getElementById("message").textContent')
check(message == "Configuration error: Target file already exists; creation stopped to avoid overwriting it: "
      + os.path.join(os.path.realpath(taken), "main.qv"), f"the refusal is shown: {message!r}")
check(page.value('return !document.getElementById("form-view").hidden && !document.getElementById("create").disabled'),
      "the form stays open with its button enabled")
check(sorted(os.listdir(taken)) == ["main.qv"], "nothing was written")
page.end()

print("setup page tests:", "failed" if failures else "passed")
sys.exit(1 if failures else 0)
