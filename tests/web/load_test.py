#!/usr/bin/env python3
"""A bounded soak: 64 keep-alive clients (h2load, half of them over
HTTP/2 and half over HTTP/1.1) for a few seconds, on static files and the
entry script's route, while another client opens connections and
abandons them half-way. No request fails, and after the warm-up neither
the server's open descriptors nor (outside sanitizer builds, whose
allocators keep what is freed) its resident size grow past a tenth."""
import os
import re
import socket
import subprocess
import threading
import time
import unittest

import h2frames
import harness

WARM_S = 2
SOAK_S = 6


def h2load(seconds, clients, *args):
    return subprocess.Popen(["h2load", "-D", str(seconds), "-c", str(clients), "-t", "2"] + list(args),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def results(proc):
    """h2load's counts: done, errored, timed out, and by status class (h2load
    counts every 4xx answer as failed: the missing file's 404 is an answer,
    not a failure)."""
    out, _ = proc.communicate(timeout=SOAK_S + 60)
    out = out.decode()
    m = re.search(r"requests: \d+ total, (\d+) started, (\d+) done, \d+ succeeded, (\d+) failed, (\d+) errored, "
                  r"(\d+) timeout\nstatus codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
    assert m, out
    started, done, failed, errored, timeout, ok, _, client, server = (int(x) for x in m.groups())
    # (Requests still on their way when the duration ends are neither done nor failed.)
    assert (errored, timeout) == (0, 0), out
    assert server == 0 and failed <= client and client > 0 and ok >= done // 2, out
    return done


class Soak(unittest.TestCase):
    def setUp(self):
        self.folder = harness.Folder()
        harness.write(self.folder.join("web", "static", "small.txt"), "s" * 1000)
        harness.write(self.folder.join("web", "static", "large.bin"), os.urandom(200000))
        harness.write(self.folder.join("web", "main.qv"), 'print("page " + web.url + " " + web.server.version)\n')
        # A sanitizer's allocator holds freed memory back for a while: keep that small.
        env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=1:thread_local_quarantine_size_kb=16"}
        self.server = harness.WebServer(self.folder.path, {"sites": [{"static": {}}]}, env)
        self.pid = self.server.proc.pid
        with open("/proc/%d/maps" % self.pid) as f:
            self.sanitized = re.search(r"lib(a|t)san", f.read()) is not None

    def tearDown(self):
        self.server.stop()
        self.folder.remove()

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def resident_kb(self):
        with open("/proc/%d/status" % self.pid) as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

    def settled_descriptors(self, most):
        """The descriptors once at most `most` are open (a file a late answer
        opens for a moment may come and go meanwhile), or after WAIT_S."""
        deadline = time.monotonic() + harness.WAIT_S
        while True:
            n = self.descriptors()
            if n <= most or time.monotonic() >= deadline:
                return n
            time.sleep(0.05)

    def abandon(self, stop, counts):
        """Connections left half-way: a part of a preface, a part of a
        request header, a request whose answer is never read."""
        kinds = [h2frames.PREFACE[:11], b"GET /static/small.txt HTTP/1.1\r\nHo",
                 h2frames.PREFACE + h2frames.frame(h2frames.SETTINGS, 0, 0) +
                 h2frames.frame(h2frames.HEADERS, h2frames.END_HEADERS | h2frames.END_STREAM, 1,
                                h2frames.request_block("/static/large.bin"))]
        n = 0
        while not stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", self.server.port), timeout=2) as s:
                    s.sendall(kinds[n % len(kinds)])
                n += 1
            except OSError:
                counts["errors"] += 1
            time.sleep(0.005)
        counts["abandoned"] = n

    def test_keep_alive_clients_and_abandoned_connections(self):
        urls = [self.server.url(p) for p in ("/static/small.txt", "/static/large.bin", "/page", "/static/missing")]
        warm = [h2load(WARM_S, 8, *urls), h2load(WARM_S, 8, "--h1", *urls)]
        for p in warm:
            results(p)
        time.sleep(0.3)
        fds, rss = self.settled_descriptors(10**6), self.resident_kb()

        stop, counts = threading.Event(), {"errors": 0}
        abandoner = threading.Thread(target=self.abandon, args=(stop, counts))
        abandoner.start()
        soak = [h2load(SOAK_S, 32, "-m", "4", *urls), h2load(SOAK_S, 32, "--h1", *urls)]
        try:
            for p in soak:
                results(p)
        finally:
            stop.set()
            abandoner.join()
        self.assertGreater(counts["abandoned"], 50)
        self.assertEqual(counts["errors"], 0)

        # Abandoned connections are closed by the header time limit or as soon as their peer is gone.
        self.assertLessEqual(self.settled_descriptors(fds + max(2, fds // 10)), fds + max(2, fds // 10))
        if not self.sanitized:
            self.assertLessEqual(self.resident_kb(), rss * 1.1 + 2048)
        # And it still answers.
        self.assertEqual(harness.curl("--http2-prior-knowledge", self.server.url("/static/small.txt"))[0], b"s" * 1000)
        self.assertEqual(harness.curl("--http2-prior-knowledge", self.server.url("/page"))[0], b"page page HTTP/2.0")


if __name__ == "__main__":
    harness.main()
