#!/usr/bin/env python3
"""The engine's window against the bare WebKitGTK window, on the same page
(window_page/): start-up to the page's load, memory of the process tree,
bridge round trips and 1,000 fetched resources. Each measurement runs in a
fresh process, the programs taking turns; the first round warms the caches
and is dropped. Prints the medians and spreads of the rounds, and the
median and spread of each round's own ratio to the bare window (the rounds
share their moment's load). With OTHER_QV_APP, another build of the engine
(say the one before a change) takes its turn in every round too.
Usage: window_bench.py QV_APP BARE_WINDOW PAGE_FOLDER WORK_FOLDER ROUNDS [OTHER_QV_APP]
(run by window.sh, inside its X server and session bus)."""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

qv_app, bare_window, page_folder, work = sys.argv[1:5]
rounds = int(sys.argv[5])
other_qv_app = sys.argv[6] if len(sys.argv) > 6 else None
ENGINES = {"ours": qv_app, "other": other_qv_app}
RUN_LIMIT = 90  # seconds for one run
SETTLE = 2.0  # seconds between the page's load and reading the memory
MODES = ("startup", "calls", "resources")
# The engine's reports, outside the project: a file written in it would start
# a development reload.
report_log = os.path.join(work, "ours-report.log")


def make_project(folder):
    os.makedirs(os.path.join(folder, "r"))
    for name in ("index.html", "bench.js"):
        shutil.copy(os.path.join(page_folder, name), folder)
    with open(os.path.join(folder, "app.json"), "w") as f:
        json.dump({"app": {"name": "windowbench", "title": "Bench", "entry": "index.html"},
                   "window": {"width": 800, "height": 600}}, f)
    with open(os.path.join(folder, "main.qv"), "w") as f:
        f.write('fn report(text) {\n  fs(%s).append(text + "\\n")\n  return true\n}\n'
                'fn same(x) { return x }\n' % json.dumps(report_log))
    line = "x" * 255 + "\n"
    for i in range(1000):
        with open(os.path.join(folder, "r", "%04d.txt" % i), "w") as f:
            f.write(line)


def process_tree(root):
    """The root and every descendant, by /proc's parent links."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def memory_kb(pids):
    """PSS, RSS and anonymous memory summed over the processes, in KiB, and
    each process's share ("name PSS/RSS/anonymous" in MiB)."""
    total = {"Pss": 0, "Rss": 0, "Anonymous": 0}
    parts = []
    for pid in pids:
        try:
            with open("/proc/%d/comm" % pid) as f:
                name = f.read().strip()
            with open("/proc/%d/smaps_rollup" % pid) as f:
                fields = {k: int(v.split()[0]) for k, v in (l.split(":", 1) for l in f if l.count(":") == 1)
                          if v.strip().endswith("kB")}
        except OSError:
            continue
        for key in total:
            total[key] += fields.get(key, 0)
        parts.append("%s %s" % (name, "/".join(str(fields.get(k, 0) // 1024) for k in total)))
    return total, parts


class Run:
    """One program on the project in one mode; its reports by name."""

    def __init__(self, kind, folder, mode):
        with open(os.path.join(folder, "mode.js"), "w") as f:
            f.write("const MODE = %s;\n" % json.dumps(mode))
        self.kind, self.folder = kind, folder
        self.log = report_log
        if os.path.exists(self.log):
            os.remove(self.log)
        self.lines, self.err = [], []
        command = [ENGINES[kind], "run"] if kind in ENGINES else [bare_window, folder]
        self.started = time.time() * 1000
        self.proc = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        for stream, sink in ((self.proc.stdout, self.lines), (self.proc.stderr, self.err)):
            threading.Thread(target=lambda s=stream, o=sink: o.extend(l.rstrip("\n") for l in s),
                             daemon=True).start()

    def reports(self):
        if self.kind == "bare":
            texts = [l[len("report: "):] for l in list(self.lines) if l.startswith("report: ")]
        else:
            try:
                with open(self.log) as f:
                    texts = f.read().splitlines()
            except FileNotFoundError:
                texts = []
        found = {}
        for text in texts:
            name, _, value = text.partition(" ")
            found[name] = value
        return found

    def wait_report(self, name):
        deadline = time.monotonic() + RUN_LIMIT
        while time.monotonic() < deadline:
            found = self.reports()
            if "error" in found:
                raise RuntimeError("%s: page error: %s" % (self.kind, found["error"]))
            if name in found:
                return found
            if self.proc.poll() is not None:
                time.sleep(0.2)
                found = self.reports()
                if name in found:
                    return found
                raise RuntimeError("%s ended (%s) without %s: %s" % (self.kind, self.proc.returncode, name,
                                                                    self.err[-5:]))
            time.sleep(0.01)
        raise RuntimeError("%s: no %s within %d s" % (self.kind, name, RUN_LIMIT))

    def end(self):
        tree = process_tree(self.proc.pid)
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        # WebKit's helpers follow their window out; any left are ended here.
        time.sleep(0.3)
        for pid in tree[1:]:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def measure(kind, folder, mode, results, breakdown):
    run = Run(kind, folder, mode)
    try:
        if mode == "startup":
            found = run.wait_report("first_answer")
            results["start-up"].append(float(found["loaded"]) - run.started)
            results["first answer"].append(float(found["first_answer"]) - run.started)
            results["navigation"].append(float(found["navigation"]) - run.started)
            time.sleep(SETTLE)
            total, parts = memory_kb(process_tree(run.proc.pid))
            results["memory pss"].append(total["Pss"] / 1024)
            results["memory rss"].append(total["Rss"] / 1024)
            results["memory anon"].append(total["Anonymous"] / 1024)
            breakdown[kind] = parts
        else:
            found = run.wait_report("done")
            if mode == "calls":
                results["engine_version"].append(float(found["engine_version"]))
                results["qv_call"].append(float(found["qv_call"]))
            else:
                results["resources warm"].append(float(found["resources_warm"]))
                results["resources cold"].append(float(found["resources_cold"]))
    finally:
        run.end()


def spread(values, digits=0):
    return "%.*f [%.*f-%.*f]" % (digits, statistics.median(values), digits, min(values), digits, max(values))


def load():
    return "%.1f %.1f %.1f" % os.getloadavg()


def main():
    kinds = ("ours", "bare", "other") if other_qv_app else ("ours", "bare")
    folders = {}
    for kind in kinds:
        folders[kind] = os.path.join(work, kind)
        make_project(folders[kind])
    print("load at the start (1, 5, 15 min): %s" % load(), flush=True)
    results = {kind: {} for kind in folders}
    for kind in results:
        for name in ("start-up", "navigation", "first answer", "memory pss", "memory rss", "memory anon",
                     "engine_version", "qv_call", "resources warm", "resources cold"):
            results[kind][name] = []
    breakdown = {}
    for round_number in range(rounds + 1):
        shift = round_number % len(kinds)
        order = kinds[shift:] + kinds[:shift]
        for mode in MODES:
            for kind in order:
                kept = results[kind] if round_number else {k: [] for k in results[kind]}
                measure(kind, folders[kind], mode, kept, breakdown)
        print("round %d of %d done%s" % (round_number, rounds, " (warm-up, dropped)" if not round_number else ""),
              flush=True)

    rows = [
        ("start-up to the page's load, ms", "start-up", "max", 1.2),
        ("memory, PSS of the process tree, MiB", "memory pss", "max", 1.2),
        ("engine_version round trips/s", "engine_version", "min", 0.7),
        ("1,000 resources, resources/s", "resources warm", "min", 0.7),
        ("qv_call round trips/s (apart)", "qv_call", None, None),
        ("exec to the page's navigation start, ms", "navigation", None, None),
        ("first bridge answer after exec, ms", "first answer", None, None),
        ("1,000 resources, first round, /s", "resources cold", None, None),
        ("memory, RSS summed, MiB", "memory rss", None, None),
        ("memory, anonymous summed, MiB", "memory anon", None, None),
    ]
    print("load at the end (1, 5, 15 min): %s" % load())
    print("%d rounds; median [min-max] of the rounds; ratio: median [min-max] of each round's ours/bare" % rounds)
    other_heads = ("%-22s %-18s " % ("other", "other/bare")) if other_qv_app else ""
    print("%-40s %-22s %-22s %s%-18s %s" % ("measure", "ours", "bare", other_heads, "ours/bare", "target"))
    missed = 0
    for title, name, bound, limit in rows:
        ours, bare = results["ours"][name], results["bare"][name]
        ratios = [o / b for o, b in zip(ours, bare)]
        ratio = statistics.median(ratios)
        verdict = ""
        if bound:
            good = ratio <= limit if bound == "max" else ratio >= limit
            missed += not good
            verdict = "%s %.1fx %s" % ("<=" if bound == "max" else ">=", limit, "met" if good else "MISSED")
        other = ""
        if other_qv_app:
            others = results["other"][name]
            other = "%-22s %-18s " % (spread(others), spread([o / b for o, b in zip(others, bare)], 2))
        print("%-40s %-22s %-22s %s%-18s %s" % (title, spread(ours), spread(bare), other, spread(ratios, 2), verdict))
    for kind, parts in breakdown.items():
        print("%s processes (PSS/RSS/anonymous MiB, last round): %s" % (kind, ", ".join(parts)))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
