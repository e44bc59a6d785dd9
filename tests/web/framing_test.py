#!/usr/bin/env python3
"""Request heads whose framing the server must not guess at, from a raw
client: a Transfer-Encoding that does not end in chunked (its body would be
read as the next request) is answered 400 and the connection closed, and a
header line too long for the parser to keep is answered 431 at once, not
after the header time limit. Other clients are served meanwhile."""
import socket
import time
import unittest

import harness

HEADER_TIMEOUT_MS = 20000  # far longer than any answer here may take


class Framing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = harness.Folder()
        harness.write(cls.folder.join("web", "static", "a.txt"), "a")
        harness.write(cls.folder.join("web", "main.qv"), 'print("route " + web.url + " " + json(web.post))\n')
        cls.server = harness.WebServer(cls.folder.path, {"sites": [{"static": {}}]},
                                       {"QV_WEB_HEADER_TIMEOUT_MS": str(HEADER_TIMEOUT_MS),
                                        "QV_WEB_HEADER_BYTES_LIMIT": "1048576"})

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.folder.remove()

    def tearDown(self):
        self.assertEqual(self.server.request("GET", "/static/a.txt")[::2], (200, b"a"))

    def exchange(self, data, timeout=5):
        started = time.monotonic()
        try:
            got = harness.raw_exchange(self.server.port, data, timeout=timeout)
        except socket.timeout:
            self.fail("no answer within %s s to %r" % (timeout, data[:80]))
        return got, time.monotonic() - started

    def test_a_transfer_encoding_not_ending_in_chunked_is_refused(self):
        smuggled = b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"
        for codings in [b"gzip", b"xchunked", b"chunked, gzip", b"chunked;x=1", b"chunked;x=1, identity", b"chunked, chunked",
                        b"gzip\r\nContent-Length: %d" % len(smuggled), b"chunked\r\nTransfer-Encoding: gzip",
                        b"gzip\r\nTransfer-Encoding: chunked, chunked"]:
            got, _ = self.exchange(b"POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded"
                                   b"\r\nTransfer-Encoding: " + codings + b"\r\n\r\n" + smuggled)
            self.assertTrue(got.startswith(b"HTTP/1.1 400 Bad Request\r\n"), (codings, got))
            self.assertEqual(got.count(b"HTTP/1.1 "), 1, (codings, got))
            self.assertNotIn(b"smuggled", got)
        # A chunked body ending the codings is read as the body.
        got, _ = self.exchange(b"POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded"
                               b"\r\nTransfer-Encoding: gzip, chunked\r\nConnection: close\r\n\r\n3\r\na=1\r\n0\r\n\r\n")
        self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n") and got.endswith(b'route form {"a":"1"}'), got)

    def test_a_header_line_too_long_to_keep_is_answered_at_once(self):
        for line in [b"X-Long: " + b"v" * 65534, b"X-Long: " + b"v" * 200000, b"X" * 65534 + b": v"]:
            got, took = self.exchange(b"GET /static/a.txt HTTP/1.1\r\nHost: x\r\n" + line + b"\r\n\r\n")
            self.assertTrue(got.startswith(b"HTTP/1.1 431 "), (line[:20], got[:80]))
            self.assertLess(took, HEADER_TIMEOUT_MS / 2000)
        # One the parser keeps is served.
        got, _ = self.exchange(b"GET /static/a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Long: " + b"v" * 65000 +
                               b"\r\n\r\n")
        self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n"), got[:80])
        # A trailer line of a chunked body as long ends the request, at once too.
        got, took = self.exchange(b"POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded"
                                  b"\r\nTransfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n0\r\nX-Long: " + b"v" * 65534 +
                                  b"\r\n\r\n")
        self.assertTrue(got.startswith(b"HTTP/1.1 413 "), got[:200])
        self.assertLess(took, HEADER_TIMEOUT_MS / 2000)


if __name__ == "__main__":
    harness.main()
