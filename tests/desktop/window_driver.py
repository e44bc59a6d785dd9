"""What the window tests share: a test program driven line by line
(commands on its standard input, answers read from its standard output as
they come, "ready" first), the checks and their tally, and waiting for
pages and windows. A test is run as SCRIPT PROGRAM WORK_FOLDER."""
import json
import subprocess
import sys
import threading
import time

app, work = (sys.argv[1], sys.argv[2]) if len(sys.argv) > 2 else (None, None)
failures = []


class WindowProgram:
    def __init__(self, app, *args, cwd=None):
        self.proc = subprocess.Popen([app, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1,
                                     cwd=cwd)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.expect("ready")

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def expect(self, prefix, timeout=20):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i, line in enumerate(self.lines):
                    if line.startswith(prefix):
                        del self.lines[: i + 1]
                        return line[len(prefix):].strip()
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no line {prefix!r}; have {self.lines}")
                self.cond.wait(left)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def eval(self, body):
        self.send("eval " + json.dumps(body))
        return self.expect_any(("ok ", "err "))

    def expect_any(self, prefixes, timeout=20):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i, line in enumerate(self.lines):
                    for p in prefixes:
                        if line.startswith(p):
                            del self.lines[: i + 1]
                            return (p.strip(), json.loads(line[len(p):]) if p == "ok " else line[len(p):])
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no answer; have {self.lines}")
                self.cond.wait(left)

    def state(self):
        self.send("state")
        return self.expect("state ")


class Window(WindowProgram):
    """The program under test, as the command line named it."""

    def __init__(self, *args):
        super().__init__(app, *args)


def check(name, ok, detail=""):
    print(("PASS " if ok else "FAIL ") + name + (f": {detail}" if detail else ""), flush=True)
    if not ok:
        failures.append(name)


def wait_loaded(w):
    for _ in range(100):
        kind, value = w.eval("return document.readyState === 'complete' && !!window.pageScriptRan")
        if value is True:
            return
        time.sleep(0.05)
    raise AssertionError("the page did not load")


def poll(probe, timeout=10):
    """probe()'s first true answer, or its last one once the time is up."""
    deadline = time.monotonic() + timeout
    while True:
        answer = probe()
        if answer or time.monotonic() > deadline:
            return answer
        time.sleep(0.1)


def new_boxes(before, title="QV Window Test"):
    return poll(lambda: [i for i in visible_windows(title) if i not in before])


def visible_windows(title):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title], capture_output=True, text=True)
    return found.stdout.split()


def press(window_id, key):
    subprocess.run(["xdotool", "windowactivate", "--sync", window_id, "key", "--clearmodifiers", key], check=False)


def finish():
    print(f"{len(failures)} failed" if failures else "all passed")
    sys.exit(1 if failures else 0)
