"""A window test program driven line by line: commands on its standard
input, answers read from its standard output as they come ("ready" first)."""
import json
import subprocess
import threading
import time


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
