#!/usr/bin/env python3
"""Runs the examples of the user guide (docs/*.md) and compares what they write.

    run_examples.py <qv binary> <docs folder> [file.md ...]

The fences it reads (docs/README.md explains them to the guide's writers):

  ```qv             a script; the ```output block that follows it (only blank
                    lines between) is what it must write, standard output and
                    standard error together
  ```output exit=N  ... and the exit status it must end with (default 0)
  ```qv norun       a script that is shown but not run (the text says why)
  ```qv needs=http  runs against the test HTTP server (tests/reqwest/server.py):
                    the address 127.0.0.1:8000 in the script and its output
                    stands for the server's real address
  ```qv needs=mysql runs when QV_TEST_MYSQL_DSN names a test database; the
                    script reads it as the environment variable DATABASE_URL
  ```qv needs=port  gets a free loopback port: 127.0.0.1:8080 in the script
                    and its output stands for it (a server the script starts)
  ```qv needs=serial  runs with two linked pseudo-terminals, ttyA and ttyB,
                    in its folder (made by socat): a serial line to itself
  ```<any> file=NAME  a file the next example finds in its folder (not run)
  ```console        shell commands ("$ " lines, run with bash) each followed
                    by what it must write; `qv` is on the PATH

Every example runs in a fresh temporary folder, a script as demo.qv; the
folder's path reads as /tmp/demo in the output. The scripts run with
NO_COLOR=1, TZ=UTC, no standard input and no QV_* variable set.
"""
import concurrent.futures
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SHOWN_FOLDER = "/tmp/demo"
HTTP_PLACEHOLDER = "127.0.0.1:8000"
PORT_PLACEHOLDER = "127.0.0.1:8080"
TIME_LIMIT_S = 60
HERE = os.path.dirname(os.path.abspath(__file__))
HTTP_SERVER = os.path.join(HERE, "..", "reqwest", "server.py")
FENCE = re.compile(r"^(`{3,})(.*)$")


class DocError(Exception):
    pass


class Block:
    def __init__(self, path, line, info, text):
        self.path, self.line, self.text = path, line, text
        words = info.split()
        self.lang = words[0] if words else ""
        self.attrs = {}
        for word in words[1:]:
            key, _, value = word.partition("=")
            self.attrs[key] = value

    def where(self):
        return "%s:%d" % (self.path, self.line)


class Example:
    def __init__(self, kind, block, expected, exit_status, files):
        self.kind, self.block, self.expected = kind, block, expected
        self.exit_status, self.files = exit_status, files
        self.needs = block.attrs.get("needs", "")


def read_blocks(path):
    """The fenced blocks of a Markdown file, with the blank-only gap before each."""
    blocks, gaps = [], []
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i, gap_blank = 0, True
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            gap_blank = gap_blank and lines[i].strip() == ""
            i += 1
            continue
        ticks, info, start = m.group(1), m.group(2).strip(), i + 1
        i += 1
        while i < len(lines) and not (lines[i].startswith(ticks) and lines[i].strip("`") == ""):
            i += 1
        if i == len(lines):
            raise DocError("%s:%d: fence never closed" % (path, start))
        blocks.append(Block(path, start, info, "\n".join(lines[start:i]) + "\n" if i > start else ""))
        gaps.append(gap_blank)
        i += 1
        gap_blank = True
    return blocks, gaps


def collect(path):
    """The examples of one file, and the number of scripts shown but not run."""
    blocks, gaps = read_blocks(path)
    examples, files, not_run, i = [], {}, 0, 0
    while i < len(blocks):
        b = blocks[i]
        if "file" in b.attrs:
            if not b.attrs["file"]:
                raise DocError("%s: file= needs a name" % b.where())
            files[b.attrs["file"]] = b.text
        elif b.lang == "qv" and "norun" in b.attrs:
            not_run += 1
        elif b.lang == "qv":
            if i + 1 >= len(blocks) or blocks[i + 1].lang != "output" or not gaps[i + 1]:
                raise DocError("%s: a qv block must be followed by an output block "
                               "(or be marked norun or file=NAME)" % b.where())
            out = blocks[i + 1]
            exit_status = int(out.attrs.get("exit", "0"))
            examples.append(Example("qv", b, out.text, exit_status, files))
            files, i = {}, i + 1
        elif b.lang == "output":
            raise DocError("%s: an output block without its qv block" % b.where())
        elif b.lang == "console":
            examples.append(Example("console", b, None, 0, files))
            files = {}
        i += 1
    if files:
        raise DocError("%s: file blocks %s are used by no example" % (path, sorted(files)))
    return examples, not_run


def console_steps(block):
    """(command, expected output) pairs of a console block."""
    steps = []
    for line in block.text.split("\n"):
        if line.startswith("$ "):
            steps.append([line[2:], []])
        elif steps:
            steps[-1][1].append(line)
        elif line.strip():
            raise DocError("%s: a console block starts with a `$ ` command" % block.where())
    return [(cmd, "\n".join(out)) for cmd, out in steps]


def base_environment(qv):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QV_")}
    env.update(NO_COLOR="1", TZ="UTC")
    env["PATH"] = os.path.dirname(os.path.abspath(qv)) + os.pathsep + env.get("PATH", "")
    return env


def same_text(expected, actual):
    return expected.rstrip("\n") == actual.rstrip("\n")


def run_one(example, qv, env, http_address):
    """None when the example does what its output block says, else a report."""
    folder = tempfile.mkdtemp(prefix="qv-docs-")
    line = None
    try:
        for name, text in example.files.items():
            target = os.path.join(folder, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "w", encoding="utf-8") as f:
                f.write(text)
        real = os.path.realpath(folder)
        line = serial_line(folder) if example.needs == "serial" else None
        if example.needs == "serial" and line is None:
            return "%s: socat did not make the serial line ttyA-ttyB" % example.block.where()

        def shown(text):
            return text.replace(real, SHOWN_FOLDER).replace(folder, SHOWN_FOLDER)

        own_address = free_address() if example.needs == "port" else ""

        def address(text):
            if own_address:
                text = text.replace(PORT_PLACEHOLDER, own_address)
            return text.replace(HTTP_PLACEHOLDER, http_address) if http_address else text

        def run(command, shell):
            try:
                done = subprocess.run(command, cwd=folder, env=env, shell=shell, executable="/bin/bash" if shell else None,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      timeout=TIME_LIMIT_S)
            except subprocess.TimeoutExpired:
                return None, "(no end within %d s)" % TIME_LIMIT_S
            return done.returncode, shown(done.stdout.decode("utf-8", "replace"))

        if example.kind == "qv":
            with open(os.path.join(folder, "demo.qv"), "w", encoding="utf-8") as f:
                f.write(address(example.block.text))
            status, out = run([os.path.abspath(qv), "demo.qv"], False)
            expected = address(example.expected)
            if status == example.exit_status and same_text(expected, out):
                return None
            return report(example.block, expected, out, example.exit_status, status)
        for command, expected in console_steps(example.block):
            _, out = run(address(command), True)
            if not same_text(address(expected), out):
                return report(example.block, address(expected), out, None, None, "$ " + command)
        return None
    finally:
        if line:
            line.kill()
            line.wait()
        shutil.rmtree(folder, ignore_errors=True)


def free_address():
    """A loopback address whose port the system has just said is free."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return "127.0.0.1:%d" % s.getsockname()[1]


def serial_line(folder):
    """socat joining the pseudo-terminals ttyA and ttyB in the folder, or None."""
    socat = subprocess.Popen(["socat", "pty,raw,echo=0,link=ttyA", "pty,raw,echo=0,link=ttyB"], cwd=folder,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if all(os.path.exists(os.path.join(folder, n)) for n in ("ttyA", "ttyB")):
            return socat
        time.sleep(0.02)
    socat.kill()
    socat.wait()
    return None


def report(block, expected, actual, want_status, got_status, command=None):
    lines = ["%s: example does not do what the guide shows" % block.where()]
    if command:
        lines.append("  command: " + command)
    if want_status is not None and want_status != got_status:
        lines.append("  exit status %s, expected %d" % (got_status, want_status))
    lines.append("  expected:")
    lines += ["    | " + l for l in expected.rstrip("\n").split("\n")]
    lines.append("  actual:")
    lines += ["    | " + l for l in actual.rstrip("\n").split("\n")]
    return "\n".join(lines)


def start_http_server():
    """The test HTTP server and its address; it ends when this process does."""
    server = subprocess.Popen([sys.executable, HTTP_SERVER], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, text=True)
    port = server.stdout.readline().strip()
    if not port.isdigit():
        server.kill()
        raise DocError("the test HTTP server did not start")
    return server, "127.0.0.1:" + port


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip().split("\n")[2], file=sys.stderr)
        return 2
    qv, docs = argv[1], argv[2]
    paths = [os.path.join(docs, p) for p in argv[3:]] or sorted(
        os.path.join(docs, p) for p in os.listdir(docs) if p.endswith(".md"))
    started = time.monotonic()
    try:
        examples, not_run = [], 0
        for path in paths:
            found, shown_only = collect(path)
            examples += found
            not_run += shown_only
    except DocError as e:
        print("docs: " + str(e), file=sys.stderr)
        return 1
    mysql_dsn = os.environ.get("QV_TEST_MYSQL_DSN", "")
    no_socat = shutil.which("socat") is None
    skipped = [e for e in examples if (e.needs == "mysql" and not mysql_dsn) or (e.needs == "serial" and no_socat)]
    runnable = [e for e in examples if e not in skipped]
    env = base_environment(qv)
    if mysql_dsn:
        env["DATABASE_URL"] = mysql_dsn
    server, http_address = None, ""
    if any(e.needs == "http" for e in runnable):
        server, http_address = start_http_server()
    try:
        workers = max(2, min(8, os.cpu_count() or 2))
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            failures = [r for r in pool.map(lambda e: run_one(e, qv, env, http_address), runnable) if r]
    finally:
        if server:
            server.kill()
            server.wait()
    for failure in failures:
        print(failure, file=sys.stderr)
    notes = []
    if any(e.needs == "mysql" for e in skipped):
        notes.append("MySQL examples skipped: QV_TEST_MYSQL_DSN is not set")
    if any(e.needs == "serial" for e in skipped):
        notes.append("serial examples skipped: socat is missing")
    print("docs: %d of %d examples as shown, %d shown without a run%s (%.1f s)" % (
        len(runnable) - len(failures), len(runnable), not_run, "".join("; " + n for n in notes),
        time.monotonic() - started))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
