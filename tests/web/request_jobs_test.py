#!/usr/bin/env python3
"""Requests as jobs of the blocking pool (tests/web/site/main.qv): a full
job queue and a job that outlasts the I/O time limit answer 500 with the
pool's texts while the others are served, a route past the limit is
stopped so that its thread serves again, and who is shown a failed
request's report (QV_WEB_ERROR_DETAIL); the server's standard error
always has it."""
import os
import threading
import time
import unittest

import harness


class RequestJobs(unittest.TestCase):
    def setUp(self):
        self.folder = harness.Folder()
        harness.copy_site(self.folder.path)
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.stop()
        self.folder.remove()

    def serve(self, env):
        server = harness.WebServer(self.folder.path, {"sites": [{}]}, env)
        self.servers.append(server)
        return server

    def test_a_full_queue_and_a_time_out(self):
        server = self.serve({"QV_IO_BLOCKING_WORKERS": "1", "QV_IO_BLOCKING_QUEUE": "1", "QV_IO_TIMEOUT_MS": "2000"})
        answers = {}

        def ask(name, path):
            answers[name] = server.request("GET", path)[::2]

        running = threading.Thread(target=ask, args=("running", "/sleep?ms=1500"))
        running.start()
        time.sleep(0.5)
        queued = threading.Thread(target=ask, args=("queued", "/sleep?ms=1500"))
        queued.start()
        time.sleep(0.5)
        ask("refused", "/page")
        for t in (running, queued):
            t.join(harness.WAIT_S)
        self.assertEqual(answers["refused"], (500, b"The I/O blocking task queue is full (limit: 1)"))
        self.assertEqual(answers["running"], (200, b"slept"))
        # Waited for from the moment it was queued; once answered, it does not run.
        self.assertEqual(answers["queued"], (500, b"I/O blocking task execution exceeds 2000 milliseconds"))
        time.sleep(1.2)
        self.assertEqual(server.request("GET", "/page")[::2], (200, b"page page"))

    def test_a_route_past_its_time_limit_is_stopped(self):
        # Both threads of the pool run endless routes: once each is answered,
        # its Vm stops at its next step and its thread serves again.
        server = self.serve({"QV_IO_BLOCKING_WORKERS": "2", "QV_IO_TIMEOUT_MS": "1000"})
        answers = []
        spinners = [threading.Thread(target=lambda: answers.append(server.request("GET", "/spin")[::2]))
                    for _ in range(2)]
        for t in spinners:
            t.start()
        for t in spinners:
            t.join(harness.WAIT_S)
        self.assertEqual(answers, [(500, b"I/O blocking task execution exceeds 1000 milliseconds")] * 2)
        self.assertEqual(server.request("GET", "/page")[::2], (200, b"page page"))
        self.assertEqual(server.request("GET", "/sleep?ms=10")[::2], (200, b"slept"))
        server.proc.terminate()
        _, err, _ = server.finish()
        stopped = [line for line in err.splitlines() if "the request was stopped" in line]
        self.assertEqual(len(stopped), 2, err)
        for line in stopped:
            self.assertTrue(line.startswith("Web request `GET /spin` failed: "), line)
            self.assertIn("the request was stopped after running past the 1000-millisecond time limit", line)
        self.assertIn("| " + "  while true {}", err)

    def test_a_quick_route_beside_slow_ones_that_fill_the_pool(self):
        # Eight threads, twelve requests of a route known to be slow: the
        # quick route is answered while they all still wait or sleep.
        server = self.serve({"QV_IO_BLOCKING_WORKERS": "8"})
        self.assertEqual(server.request("GET", "/sleep?ms=100")[::2], (200, b"slept"))
        ended = []
        slow = [threading.Thread(target=lambda: ended.append(server.request("GET", "/sleep?ms=3000")[::2]))
                for _ in range(12)]
        for t in slow:
            t.start()
        time.sleep(0.5)
        started = time.monotonic()
        self.assertEqual(server.request("GET", "/page")[::2], (200, b"page page"))
        self.assertEqual(ended, [])
        self.assertLess(time.monotonic() - started, 2.5)
        for t in slow:
            t.join(harness.WAIT_S)
        self.assertEqual(ended, [(200, b"slept")] * 12)

    def test_a_request_sees_nothing_of_the_one_before(self):
        # One thread runs both, one after the other.
        server = self.serve({"QV_IO_BLOCKING_WORKERS": "1"})
        self.assertEqual(server.request("GET", "/leave?v=mine")[::2], (200, b'["mine"]'))
        self.assertEqual(server.request("GET", "/left")[::2], (200, b"empty"))

    def test_a_failure_is_answered_by_what_failed(self):
        # Output that reads like a limit's text does not make a route's
        # failure an over-limit answer: 500, under the detail setting, and
        # on standard error.
        hidden = self.serve({"QV_WEB_ERROR_DETAIL": "none"})
        self.assertEqual(hidden.request("GET", "/fail_as_limit")[::2],
                         (500, b"Web request body size of 1 bytes exceeds the 0-byte limit\nInternal Server Error"))
        hidden.proc.terminate()
        _, err, _ = hidden.finish()
        self.assertIn("Web request `GET /fail_as_limit` failed: ", err)
        self.assertIn("Uncaught exception: boom", err)

    def test_who_sees_the_report(self):
        shown = self.serve({"QV_WEB_ERROR_DETAIL": "all"})
        status, _, body = shown.request("GET", "/fail")
        self.assertEqual(status, 500)
        self.assertIn(b"Uncaught exception: boom", body)
        hidden = self.serve({"QV_WEB_ERROR_DETAIL": "none"})
        self.assertEqual(hidden.request("GET", "/fail")[::2], (500, b"a\nInternal Server Error"))
        self.assertEqual(hidden.request("GET", "/bad_header_name")[::2], (500, b"Internal Server Error"))
        # Over-limit answers keep their text.
        status, _, body = hidden.request("GET", "/page", {"X-%d" % i: "v" for i in range(200)})
        self.assertEqual((status, body), (413, b"Web request header count of 201 exceeds the limit of 128"))
        hidden.proc.terminate()
        _, err, _ = hidden.finish()
        lines = err.splitlines()
        self.assertEqual(lines[0][:len("Web request `GET /fail` failed: ")], "Web request `GET /fail` failed: ")
        self.assertIn("Uncaught exception: boom", lines[0])
        self.assertEqual(lines[1], '21 |   throw "boom"')
        self.assertIn("Web request `GET /bad_header_name` failed: Invalid response header `X Y`: invalid HTTP header "
                      "name", err)
        self.assertNotIn("header count", err)

    def test_an_unknown_detail_setting_stops_the_start(self):
        p = harness.Qv(self.folder.path, 'net.listen({type: "web", bind: "127.0.0.1:0", sites: [{}]})\n',
                       {"QV_WEB_ERROR_DETAIL": "some"})
        out, err, status = p.finish()
        self.assertIn("QV_WEB_ERROR_DETAIL must be `local`, `all` or `none`, not `some`", out)
        self.assertEqual(status, 1)


if __name__ == "__main__":
    harness.main()
