#!/usr/bin/env python3
"""The server's resident size under a route that makes reference cycles
(tests/web/site/main.qv, "cycle": each request's cycles hold 16 KiB): after
the first 1,000 requests it stays within a tenth over 20,000 requests, so
the cycles go with each request's Vm."""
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
        self.server = harness.WebServer(self.folder.path, {"sites": [{}]}, env)
        with open("/proc/%d/maps" % self.server.proc.pid) as f:
            if "libtsan" in f.read():
                self.tearDown()
                self.skipTest("the thread sanitizer's shadow memory and pace say nothing of the server's own")

    def tearDown(self):
        self.server.stop()
        self.folder.remove()

    def ask(self, count):
        """`count` requests of the cycle route over CLIENTS kept-alive connections."""
        failures = []

        def client(n):
            c = self.server.connection()
            try:
                for _ in range(n):
                    c.request("GET", "/cycle")
                    r = c.getresponse()
                    if (r.status, r.read()) != (200, b"cycle"):
                        failures.append(r.status)
            except Exception as e:  # noqa: BLE001 - any failure fails the test below
                failures.append(repr(e))
            finally:
                c.close()

        threads = [threading.Thread(target=client, args=(count // CLIENTS,)) for _ in range(CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(failures[:3], [])

    def test_cycles_do_not_grow_the_server(self):
        self.ask(WARM_UP)
        after_warm_up = resident_kib(self.server.proc.pid)
        self.ask(REQUESTS - WARM_UP)
        after_all = resident_kib(self.server.proc.pid)
        # Leaked, the cycles would add some 300 MiB.
        self.assertLessEqual(after_all, after_warm_up * 1.1, (after_warm_up, after_all))


if __name__ == "__main__":
    harness.main()
