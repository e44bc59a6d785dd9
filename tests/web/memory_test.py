#!/usr/bin/env python3
"""The server's resident size under a route that makes reference cycles
(tests/web/site/main.qv, "cycle": each request's cycles hold 16 KiB): after
the first 1,000 requests it stays within a tenth over 20,000 requests, so
the cycles go with each request's Vm; and under requests that take much
memory and free it, on 16 blocking threads, it comes back down."""
import os
import threading
import unittest

import harness

CLIENTS = 4
WARM_UP = 1000
REQUESTS = 20000


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


class Memory(unittest.TestCase):
    def setUp(self):
        self.folder = harness.Folder()
        harness.copy_site(self.folder.path)
        # Under the address sanitizer, its quarantine of freed blocks and its
        # store of allocation stacks would count as growth.
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = {"ASAN_OPTIONS": (asan + ":" if asan else "") +
               "quarantine_size_mb=0:thread_local_quarantine_size_kb=0:malloc_context_size=0"}
        self.env = env
        self.server = harness.WebServer(self.folder.path, {"sites": [{}]}, env)
        with open("/proc/%d/maps" % self.server.proc.pid) as f:
            if "libtsan" in f.read():
                self.tearDown()
                self.skipTest("the thread sanitizer's shadow memory and pace say nothing of the server's own")

    def tearDown(self):
        self.server.stop()
        self.folder.remove()

    def ask(self, count, path="/cycle", answer=b"cycle", clients=CLIENTS):
        """`count` requests of `path` over `clients` kept-alive connections."""
        failures = []

        def client(n):
            c = self.server.connection(timeout=60)
            try:
                for _ in range(n):
                    c.request("GET", path)
                    r = c.getresponse()
                    if (r.status, r.read()) != (200, answer):
                        failures.append(r.status)
            except Exception as e:  # noqa: BLE001 - any failure fails the test below
                failures.append(repr(e))
            finally:
                c.close()

        threads = [threading.Thread(target=client, args=(count // clients,)) for _ in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(failures[:3], [])

    def test_memory_a_request_freed_goes_back(self):
        # 16 blocking threads, each running requests that take some 76 MiB
        # and free it: kept by each thread's share of the allocator, it
        # would stay as hundreds of MiB.
        self.server.stop()
        self.server = harness.WebServer(self.folder.path, {"sites": [{}]},
                                        dict(self.env, QV_IO_BLOCKING_WORKERS="16"))
        self.ask(200, "/page", b"page page", 16)
        before = resident_kib(self.server.proc.pid)
        for _ in range(3):
            self.ask(16, "/heap", b"512", 16)
        after = resident_kib(self.server.proc.pid)
        self.assertLessEqual(after, before + 128 * 1024, (before, after))

    def test_cycles_do_not_grow_the_server(self):
        self.ask(WARM_UP)
        after_warm_up = resident_kib(self.server.proc.pid)
        self.ask(REQUESTS - WARM_UP)
        after_all = resident_kib(self.server.proc.pid)
        # Leaked, the cycles would add some 300 MiB.
        self.assertLessEqual(after_all, after_warm_up * 1.1, (after_warm_up, after_all))


if __name__ == "__main__":
    harness.main()
