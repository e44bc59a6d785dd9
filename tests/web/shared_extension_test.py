#!/usr/bin/env python3
"""A shared WebAssembly extension called by the request machines of a web
site at once (the `pool` package of tests/extension_projects/shared, as the
build beside the qv under test made it: two workers, a 300 ms time limit):
the calls go to the workers in turn, objects live on the worker that made
them, and an endless call ends at its time limit while the other worker
keeps serving requests. The test command runs it under ThreadSanitizer too."""
import os
import shutil
import threading
import time
import unittest

import harness

ROUTES = """let route = web.url
if route == "hits" {
  print(hits())
} elseif route == "spin" {
  spin()
} elseif route == "counter" {
  let c = make_counter(number(web.get.start))
  print(string(c.add(1)) + " " + string(c.me() == c))
  c.dispose()
}
"""


class SharedExtension(unittest.TestCase):
    def setUp(self):
        # Made beside the qv under test, with the other extension projects.
        package = os.path.join(os.path.dirname(harness.QV), "tests", "extension_projects", "shared", "extensions",
                               "pool.qvs")
        if not os.path.isfile(package):
            self.skipTest("the extension projects are not made: no " + package)
        self.folder = harness.Folder()
        harness.write(self.folder.join("web", "main.qv"), ROUTES)
        os.makedirs(self.folder.join("web", "extensions"))
        shutil.copy(package, self.folder.join("web", "extensions", "pool.qvs"))
        self.server = harness.WebServer(self.folder.path, {"sites": [{}]}, {"QV_WEB_ERROR_DETAIL": "all"})

    def tearDown(self):
        self.server.stop()
        self.folder.remove()

    def many(self, path, threads, each):
        """The (status, body) answers of `threads` clients asking `each` times at once."""
        answers, lock = [], threading.Lock()

        def client():
            for _ in range(each):
                status, _, body = self.server.request("GET", path)
                with lock:
                    answers.append((status, body.decode()))

        clients = [threading.Thread(target=client) for _ in range(threads)]
        for c in clients:
            c.start()
        for c in clients:
            c.join(harness.WAIT_S * 3)
        return answers

    def test_calls_go_to_the_workers_in_turn(self):
        # Eight clients at a time stay within max_inflight_calls and queue_limit (8).
        answers = self.many("/hits", 8, 20)
        self.assertEqual([a for a in answers if a[0] != 200], [])
        # 160 calls, 80 on each worker's instance, which counts its own.
        self.assertEqual(sorted(int(body) for _, body in answers), sorted(list(range(1, 81)) * 2))
        counters = self.many("/counter?start=41", 4, 5)  # at most 4 live at once: below max_objects=6
        self.assertEqual(set(counters), {(200, "42 true")})

    def test_an_endless_call_ends_at_its_time_limit(self):
        spun = {}
        spinner = threading.Thread(target=lambda: spun.update(answer=self.server.request("GET", "/spin")))
        spinner.start()
        time.sleep(0.1)
        # Half of these wait behind the endless call, and run on the fresh instance after it.
        answers = self.many("/hits", 4, 5)
        spinner.join(harness.WAIT_S)
        status, _, body = spun["answer"]
        self.assertEqual(status, 500)
        self.assertIn(b"extension `pool` shared call `spin` waited over 300ms for a result; worker 0 was interrupted",
                      body)
        self.assertEqual([a for a in answers if a[0] != 200], [])


if __name__ == "__main__":
    harness.main()
