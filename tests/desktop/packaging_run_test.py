#!/usr/bin/env python3
"""The running forms of qv_app's command line under a real X server, and the
executable `qv_app build` makes started as a program of its own: each run's
application reports its arguments from its main script and quits from its
page.
Usage: packaging_run_test.py QV_APP WORK_FOLDER (run by run_window_tests.sh)."""
import json
import os
import shutil
import subprocess
import sys

qv_app, work = sys.argv[1], sys.argv[2]
failures = []


def check(name, ok, detail=None):
    print(("ok   " if ok else "FAIL ") + name + (f": {detail}" if detail is not None and not ok else ""), flush=True)
    if not ok:
        failures.append(name)


def make_project(leaf, console):
    folder = os.path.join(work, leaf)
    os.makedirs(folder, exist_ok=True)
    report = os.path.join(work, "report.log")
    with open(os.path.join(folder, "app.json"), "w") as f:
        json.dump({"app": {"name": "notes", "title": "Notes", "entry": "index.html"},
                   "window": {"width": 480, "height": 320}, "dev": {"watch": False, "console": console},
                   "resources": ["app.json", "index.html", "main.qv"]}, f)
    with open(os.path.join(folder, "main.qv"), "w") as f:
        f.write('fn report(text) {\n  fs(%s).append(text + "\\n")\n  return "ack"\n}\n' % json.dumps(report))
    with open(os.path.join(folder, "index.html"), "w") as f:
        f.write("""<!doctype html><html><body><script>
(async () => {
  await window.qv.call("report", "args " + JSON.stringify(await window.qv.app.args()));
  await window.qv.app.quit();
})().catch((e) => window.qv.call("report", "error " + e));
</script></body></html>""")
    return folder, report


def run(program, args, cwd, report):
    """Runs to its end; gives the exit status, standard output and the
    arguments line its page reported."""
    if os.path.exists(report):
        os.remove(report)
    proc = subprocess.Popen([program, *args], cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    lines = open(report).read().splitlines() if os.path.exists(report) else []
    return proc.returncode, out, err, [l for l in lines if l.startswith(("args ", "error "))]


def test_running_forms():
    folder, report = make_project("forms", True)
    packed = subprocess.run([qv_app, "pack"], cwd=folder, capture_output=True, text=True, timeout=120)
    check("pack", packed.returncode == 0, packed.stderr)
    package = os.path.join(folder, "dist", "notes.qvr")
    shutil.copyfile(package, os.path.join(folder, "dist", "Notes.QVR"))
    forms = [
        ([], "development directory", []),
        (["run"], "development directory", []),
        (["run", "--", "x", "y"], "development directory", ["x", "y"]),
        (["run", ".", "a", "--"], "development directory", ["a", "--"]),
        (["run", "dist/notes.qvr", "--", "x"], "external QVR", ["x"]),
        (["dist/Notes.QVR", "x"], "external QVR", ["x"]),
        (["--qv-runtime-run-qvr-v1", package, "--", "a"], "external QVR", ["a"]),
    ]
    for args, source, app_args in forms:
        status, out, err, lines = run(qv_app, args, folder, report)
        name = "qv_app " + " ".join(args)
        check(name + ": exits 0", status == 0, err[-400:])
        check(name + ": source", "Resource source: " + source in out, out)
        check(name + ": arguments", lines == ["args " + json.dumps(app_args, separators=(",", ":"))], lines)


def test_built_executable():
    folder, report = make_project("built", False)
    built = subprocess.run([qv_app, "build"], cwd=folder, capture_output=True, text=True, timeout=300)
    check("build", built.returncode == 0, built.stderr)
    exe = os.path.join(folder, "dist", "notes")
    check("build: mode 0755", os.stat(exe).st_mode & 0o777 == 0o755)
    # Started elsewhere, the copy runs its own application; every argument,
    # subcommand words and "--" included, is the application's.
    status, out, err, lines = run(exe, ["pack", "--", "one"], work, report)
    check("built: exits 0", status == 0, err[-400:])
    check("built: runs its bundle (the summary on its inherited output)",
          "Resource source: QVR/Bundle embedded in executable" in out, out + err[-400:])
    check("built: its arguments", lines == ['args ["pack","--","one"]'], lines)
    check("built: wrote nothing beside it", sorted(os.listdir(os.path.join(folder, "dist"))) == ["notes"])


test_running_forms()
test_built_executable()
print("FAILED: " + ", ".join(failures) if failures else "all passed", flush=True)
sys.exit(1 if failures else 0)
