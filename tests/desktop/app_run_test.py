#!/usr/bin/env python3
"""`qv_app run` end to end under a real X server: a project's page calls its
main script and the engine's commands, hot reload after file changes (a page
change, a broken app.json and its repair), the start-up error page, the setup
page of an empty folder, and quitting from the page.
Usage: app_run_test.py QV_APP WORK_FOLDER (run by run_window_tests.sh)."""
import json
import os
import shutil
import struct
import subprocess
import sys
import threading
import time

qv_app, work = sys.argv[1], sys.argv[2]
failures = []


def check(name, ok, detail=None):
    print(("ok   " if ok else "FAIL ") + name + (f": {detail}" if detail is not None and not ok else ""), flush=True)
    if not ok:
        failures.append(name)


class App:
    """qv_app in `folder`, its standard output and error collected by line."""

    def __init__(self, folder, *args):
        self.proc = subprocess.Popen([qv_app, "run", *args], cwd=folder, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
        self.out, self.err = [], []
        self.cond = threading.Condition()
        for stream, lines in ((self.proc.stdout, self.out), (self.proc.stderr, self.err)):
            threading.Thread(target=self._read, args=(stream, lines), daemon=True).start()

    def _read(self, stream, lines):
        for line in stream:
            with self.cond:
                lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_line(self, prefix, timeout=30):
        """The first unseen standard-output line starting with `prefix`."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i, line in enumerate(self.out):
                    if line.startswith(prefix):
                        del self.out[: i + 1]
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self.out:
                    return None
                self.cond.wait(min(left, 0.2))

    def end(self, timeout=15):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None


def wait_for(predicate, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    return predicate()


def project(name, page_version):
    folder = os.path.join(work, name)
    os.makedirs(folder, exist_ok=True)
    report = os.path.join(folder, "report.log")
    with open(os.path.join(folder, "app.json"), "w") as f:
        json.dump({"app": {"name": "runtest", "title": "Run Test", "entry": "index.html"},
                   "window": {"width": 640, "height": 400}, "dev": {"delay": 100}}, f)
    with open(os.path.join(folder, "main.qv"), "w") as f:
        f.write('fn report(text) {\n  fs(%s).append(text + "\\n")\n  return "ack " + text\n}\n' % json.dumps(report))
    write_page(folder, page_version)
    return folder, report


def write_page(folder, version):
    with open(os.path.join(folder, "index.html"), "w") as f:
        f.write("""<!doctype html><html><head><meta charset="utf-8"><title>Run Test</title></head>
<body style="background:#336699"><h1>%s</h1><script>
const say = (text) => window.qv.call("report", text);
(async () => {
  const answer = await say("loaded %s " + location.href);
  await say("answer " + answer);
  await say("args " + JSON.stringify(await window.qv.app.args()));
  await say("engine " + typeof (await window.qv.app.engine_version()));
  await window.qv.call("no_such_function").catch((e) => say("missing " + String(e).split("\\n")[0]));
  await window.qv.window.set_title("Retitled %s");
  await window.qv.clipboard.write_text("copied %s");
  await say("clipboard " + await window.qv.clipboard.read_text());
  if ("%s" === "quit") await window.qv.app.quit();
})().catch((e) => say("error " + e));
</script></body></html>""" % (version, version, version, version, version))


def report_lines(report):
    try:
        with open(report) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def test_project_run_and_hot_reload():
    folder, report = project("project", "v1")
    app = App(folder, ".", "first", "second")
    check("summary: project loaded", app.wait_line("Desktop project configuration loaded successfully") is not None)
    check("summary: resource source", app.wait_line("Resource source: development directory") is not None)
    check("summary: main script", app.wait_line("QV main script: automatic main.qv") is not None)
    lines = wait_for(lambda: (l := report_lines(report)) and any(x.startswith("missing") for x in l) and l)
    lines = lines or report_lines(report)
    check("page loaded over qv://app/", "loaded v1 qv://app/" in lines, lines)
    check("script call answered", "answer ack loaded v1 qv://app/" in lines, lines)
    check("application arguments", 'args ["first","second"]' in lines, lines)
    check("engine command answered", "engine string" in lines, lines)
    check("a missing function is a failure", any(l.startswith("missing ") for l in lines), lines)
    check("the page's clipboard text", wait_for(lambda: "clipboard copied v1" in report_lines(report)),
          report_lines(report))
    titled = subprocess.run(["xdotool", "search", "--name", "Retitled v1"], capture_output=True, timeout=30)
    check("the page renamed its window", titled.returncode == 0)

    # The watch may still be setting up when the page has loaded: the change
    # is made again until a reload answers it.
    reloaded = None
    for _ in range(6):
        write_page(folder, "v2")
        reloaded = app.wait_line("Development-mode hot reload complete", timeout=5)
        if reloaded:
            break
    check("hot reload after a page change", reloaded is not None, app.err)
    check("the page loaded again", wait_for(lambda: "loaded v2 qv://app/" in report_lines(report)), report_lines(report))

    with open(os.path.join(folder, "app.json"), "w") as f:
        f.write('{"app": {"name": ')
    line = app.wait_line("development-mode hot reload opened the error page: ")
    check("a broken app.json opens the error page", line is not None, app.err)

    with open(os.path.join(folder, "app.json"), "w") as f:
        json.dump({"app": {"name": "runtest", "title": "Run Test", "entry": "index.html"},
                   "window": {"width": 700, "height": 450}, "dev": {"delay": 100}}, f)
    write_page(folder, "quit")
    check("repairing app.json reloads the application",
          app.wait_line("Development-mode hot reload complete") is not None, app.err)
    check("the page quits the application", app.end() == 0, app.err[-5:])
    check("the repaired application ran", wait_for(lambda: "loaded quit qv://app/" in report_lines(report)))


def packaged_files(name):
    """The files of a small application that reports and quits, as a
    packager would put them in a .qvr or a bundle."""
    folder, report = project(name, "quit")
    files = {}
    for file in ("app.json", "index.html", "main.qv"):
        with open(os.path.join(folder, file), "rb") as f:
            files[file] = f.read()
    shutil.rmtree(folder)
    os.makedirs(folder)
    return folder, report, files


def test_qvr_package():
    folder, report, files = packaged_files("package")
    import zipfile
    package = os.path.join(folder, "demo.qvr")
    with zipfile.ZipFile(package, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("qvr.json", json.dumps({"format": "qvr", "format_version": 1, "qv_version": "1.1.3",
                                           "qv_min_version": "1.1.3"}))
        for name, data in files.items():
            z.writestr(name, data)
    app = App(folder, package)
    check("package: summary", app.wait_line("Resource source: external QVR") is not None, app.err)
    check("package: quits from its page", app.end(60) == 0, app.err[-5:])
    lines = report_lines(report)
    check("package: its main script ran from a copy", "answer ack loaded quit qv://app/" in lines, lines)

    # Another application's page starts the package as a program of its own.
    launcher, _ = project("launcher", "launcher")
    with open(os.path.join(launcher, "index.html"), "w") as f:
        f.write("""<!doctype html><html><body><script>
window.qv.app.run(%s, ["from-launcher"]).then((r) => window.qv.call("report", "run " + JSON.stringify(r)),
                                                (e) => window.qv.call("report", "run failed " + e))
  .then(() => window.qv.app.quit());
</script></body></html>""" % json.dumps(package))
    app = App(launcher)
    check("launcher: quits after starting the package", app.end(60) == 0, app.err[-5:])
    check("launcher: the started package ran with its arguments",
          wait_for(lambda: 'args ["from-launcher"]' in report_lines(report), 60), report_lines(report))


def test_bundle():
    folder, report, files = packaged_files("bundle")
    engine = os.path.join(folder, "bundled_app")
    shutil.copyfile(qv_app, engine)
    os.chmod(engine, 0o755)
    table = struct.pack("<I", len(files))
    for name, data in files.items():
        table += struct.pack("<H", len(name)) + name.encode() + struct.pack("<Q", len(data)) + data
    with open(engine, "ab") as f:
        f.write(table + struct.pack("<Q", len(table)) + b"QV_APP_BUNDLE_V1")
    proc = subprocess.Popen([engine, "one"], cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    check("bundle: summary", "Resource source: QVR/Bundle embedded in executable" in out, out + err)
    check("bundle: quits from its page", proc.returncode == 0, err[-500:])
    lines = report_lines(report)
    check("bundle: its arguments", 'args ["one"]' in lines, lines)
    os.remove(engine)


def test_production_commands():
    folder, report = project("production", "quit")
    workspace = os.path.join(work, "workspace")
    os.makedirs(os.path.join(workspace, "notes"))  # a workspace write never makes folders
    with open(os.path.join(folder, "index.html"), "w") as f:
        f.write("""<!doctype html><html><body><script>
const say = (text) => window.qv.call("report", text);
(async () => {
  const opened = await window.qv.workspace.open(%s);
  await window.qv.workspace.atomic_write(opened.workspace_id, "notes/today.txt", "written by the page");
  const read = await window.qv.workspace.read(opened.workspace_id, "notes/today.txt");
  await say("read " + JSON.stringify(read));
  await window.qv.workspace.read(opened.workspace_id, "../outside.txt").catch((e) => say("refused " + e));
  await window.qv.data.store("settings", {theme: "dark", size: 3});
  await say("loaded " + JSON.stringify(await window.qv.data.load("settings")));
  const exited = new Promise((resolve) => window.qv.process.on_event((p) => { if (p.kind === "exit") resolve(p); }));
  await window.qv.process.start({task_id: "t", program: "sh", args: ["-c", "echo from-process > made.txt"],
                                 workspace_id: opened.workspace_id});
  await exited;
  await say("process ended");
})().catch((e) => say("error " + e)).then(() => window.qv.app.quit());
</script></body></html>""" % json.dumps(workspace))
    data_home = os.path.join(work, "data-home")
    os.makedirs(data_home)
    os.environ["QV_APP_DATA_HOME"] = data_home
    try:
        app = App(folder)
        check("production: quits from its page", app.end(60) == 0, app.err[-5:])
    finally:
        del os.environ["QV_APP_DATA_HOME"]
    lines = report_lines(report)
    check("production: the page wrote and read a workspace file",
          any(l.startswith("read ") and "written by the page" in l for l in lines), lines)
    check("production: a path out of the workspace is refused", any(l.startswith("refused ") for l in lines), lines)
    check("production: the data store keeps JSON", 'loaded {"size":3,"theme":"dark"}' in lines
          or 'loaded {"theme":"dark","size":3}' in lines, lines)
    with open(os.path.join(workspace, "notes", "today.txt")) as f:
        check("production: the file is on disk", f.read() == "written by the page")
    check("production: a managed process ran in the workspace", "process ended" in lines and
          os.path.exists(os.path.join(workspace, "made.txt")), lines)


def test_a_script_that_never_returns():
    folder, report = project("spin", "spin")
    with open(os.path.join(folder, "main.qv"), "a") as f:
        f.write("fn spin() {\n  while true {}\n}\n")
    with open(os.path.join(folder, "index.html"), "w") as f:
        f.write("""<!doctype html><html><body><script>
window.qv.call("spin");
window.qv.call("report", "queued behind the endless call");
window.qv.app.version().then((v) => window.qv.app.quit());
</script></body></html>""")
    app = App(folder)
    started = time.monotonic()
    check("an endless script call does not hold quitting", app.end(60) == 0, app.err[-5:])
    check("the call queued behind it never ran", report_lines(report) == [], report_lines(report))
    check("quitting waited a bounded time", time.monotonic() - started < 30)


def test_a_flood_of_calls():
    folder, report = project("flood", "flood")
    with open(os.path.join(folder, "index.html"), "w") as f:
        f.write("""<!doctype html><html><body><script>
(async () => {
  const started = performance.now();
  const calls = [];
  for (let i = 0; i < 100000; i++) calls.push(window.qv.app.platform());
  calls.push(window.qv.call("report", "queued among them"));
  calls.push(window.qv.app.version());
  const answers = await Promise.allSettled(calls);
  const ok = answers.filter((a) => a.status === "fulfilled").length;
  await window.qv.call("report", "answered " + ok + " of " + answers.length);
})().catch((e) => window.qv.call("report", "error " + e)).then(() => window.qv.app.quit());
</script></body></html>""")
    app = App(folder)
    check("flood: the application quits afterwards", app.end(120) == 0, app.err[-5:])
    lines = report_lines(report)
    check("flood: every call answered", "answered 100002 of 100002" in lines, lines)
    check("flood: a script call among them ran", "queued among them" in lines, lines)


def test_start_error_page():
    folder = os.path.join(work, "broken")
    os.makedirs(folder)
    with open(os.path.join(folder, "app.json"), "w") as f:
        f.write("{ not json")
    app = App(folder)
    check("start-up error page opened", app.wait_line("Startup error page opened") is not None, app.err)
    check("its source is a development directory", app.wait_line("Resource source: development directory") is not None)
    check("the start-up error is printed", app.wait_line("Startup error: ") is not None)
    app.proc.terminate()
    app.end()


def test_setup_page():
    folder = os.path.join(work, "empty")
    os.makedirs(folder)
    app = App(folder)
    check("setup page opened",
          app.wait_line("The current directory is missing app.json and index.html; setup page opened") is not None,
          app.err)
    check("setup page source", app.wait_line("Resource source: built-in page") is not None)
    shown = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "."], capture_output=True,
                           timeout=30)
    check("a window is shown", shown.returncode == 0)
    app.proc.terminate()
    app.end()
    check("nothing was written into the folder", os.listdir(folder) == [], os.listdir(folder))


test_project_run_and_hot_reload()
test_qvr_package()
test_bundle()
test_production_commands()
test_a_script_that_never_returns()
test_a_flood_of_calls()
test_start_error_page()
test_setup_page()
print("FAILED: " + ", ".join(failures) if failures else "all passed", flush=True)
sys.exit(1 if failures else 0)
