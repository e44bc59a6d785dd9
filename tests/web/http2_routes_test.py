#!/usr/bin/env python3
"""Route scripts over HTTP/2 (tests/web/site/main.qv): curl over TLS
("h2" through ALPN) and in clear by prior knowledge get the answers
HTTP/1.1 gets for the web fields, forms and uploads (a large one under
flow control), bodies past the limit, statuses, redirects, headers,
cookies, send_file (of 4 MiB too), large output and a failing script; many streams of
one connection run scripts at once; and on one connection a full job
queue and a script past the I/O time limit give their 500 texts while
its other streams are served."""
import json
import re
import subprocess
import time
import unittest

import h2frames
import harness
from http2_test import answer, stable
from tls_test import make_certificate

LIMITS = {"QV_WEB_REQUEST_BODY_LIMIT": str(4 << 20), "QV_WEB_UPLOAD_FILE_LIMIT": str(3 << 20)}


class Routes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = harness.Folder()
        harness.copy_site(cls.folder.path)
        cls.cert, _ = make_certificate(cls.folder)
        cls.uploads = cls.folder.join("uploads")
        site = {"upload": {"temp": "uploads/"}}
        cls.plain = harness.WebServer(cls.folder.path, {"sites": [site]}, LIMITS)
        cls.tls = harness.WebServer(cls.folder.path, {"sites": [dict(site, ssl={"cert": "cert.pem", "key": "key.pem"})]},
                                    LIMITS)
        cls.small = cls.folder.join("small.txt")
        harness.write(cls.small, "a small file\n")
        cls.large = cls.folder.join("large.bin")
        harness.write(cls.large, "0123456789abcde\n" * (2 << 16))  # 2 MiB
        harness.write(cls.folder.join("web", "files", "large.txt"), "send_file under flow control\n" * 150000)
        cls.too_large = cls.folder.join("too_large.txt")
        harness.write(cls.too_large, "a=" + "x" * (5 << 20))

    @classmethod
    def tearDownClass(cls):
        cls.plain.stop()
        cls.tls.stop()
        cls.folder.remove()

    def tls_url(self, path):
        return "https://localhost:%d%s" % (self.tls.port, path)

    def three(self, path, *extra):
        """The answers of HTTP/1.1, HTTP/2 in clear and HTTP/2 over TLS."""
        tls = ["--cacert", self.cert, "--resolve", "localhost:%d:127.0.0.1" % self.tls.port]
        return (answer("--http1.1", *extra, self.plain.url(path)),
                answer("--http2-prior-knowledge", *extra, self.plain.url(path)),
                answer("--http2", *tls, *extra, self.tls_url(path)))

    def test_the_answers_are_those_of_http_1_1(self):
        cases = [("/status?code=404", []), ("/redirect", []), ("/headers", []), ("/send", []),
                 ("/send?name=missing.txt", []), ("/send?name=large.txt", []), ("/big?n=300000", []), ("/fail", []), ("/return", []),
                 ("/page", ["-I"]), ("/cookies", ["-H", "Cookie: drop=1; keep=2"]), ("/session_set?v=x", []),
                 ("/bad_header_value", []), ("/page", ["-d", "a=" + "x" * 5000])]
        for path, extra in cases:
            with self.subTest(path=path, extra=extra[:1]):
                one, clear, tls = self.three(path, *extra)
                expected = (one[0], stable(one[1]), one[2])
                self.assertEqual((clear[0], stable(clear[1]), clear[2]), expected)
                self.assertEqual((tls[0], stable(tls[1]), tls[2]), expected)

    def test_a_body_past_the_limit(self):
        """Answered before the body is read; over HTTP/2 the answer ends the
        stream (nghttp: curl 7.88 takes the reset that follows a complete
        answer to an unfinished upload for an error)."""
        one = answer("--http1.1", "--data-binary", "@" + self.too_large, self.plain.url("/dump"))
        text = b"Web request body size of 5242882 bytes exceeds the 4194304-byte limit"
        self.assertEqual((one[0], one[2]), (413, text))
        for url in (self.plain.url("/dump"), self.tls_url("/dump").replace("localhost", "127.0.0.1")):
            r = subprocess.run(["nghttp", "-v", "-d", self.too_large, url], capture_output=True, timeout=30)
            self.assertIn(b":status: 413", r.stdout)
            self.assertIn(text, r.stdout)
            self.assertIn(b"recv RST_STREAM frame <length=4, flags=0x00, stream_id=13>\n          (error_code=NO_ERROR(0x00))",
                          r.stdout)

    def test_the_web_object_forms_and_uploads(self):
        dump = "/dump?uploads=%s&q=1&q=2" % self.uploads
        cases = [[], ["-d", "a=1&b=x+y%21&a=2"], ["-H", "Expect:", "-F", "f=@%s;type=text/plain" % self.small, "-F", "x=1"],
                 ["-H", "Expect:", "-F", "big=@%s" % self.large], ["-X", "PUT", "-H", "X-Custom: one", "-H", "Cookie: k=v"]]
        for extra in cases:
            with self.subTest(extra=extra[:2]):
                webs = []
                for status, _, body in self.three(dump, *extra):
                    self.assertEqual(status, 200, body[:300])
                    webs.append(json.loads(body))
                versions = [w["server"].pop("version") for w in webs]
                schemes = [w["server"].pop("scheme") for w in webs]
                self.assertEqual((versions, schemes), (["HTTP/1.1", "HTTP/2.0", "HTTP/2.0"], ["http", "http", "https"]))
                for w in webs:
                    # Addresses and the Host differ by server; what curl sends by protocol.
                    for key in ("local_addr", "remote_addr", "port", "headers"):
                        w["server"].pop(key)
                self.assertEqual(webs[1], webs[0])
                self.assertEqual(webs[2], webs[0])
        self.assertEqual(webs[0]["method"], "PUT")
        self.assertEqual(webs[0]["cookie"], {"k": "v"})

    def test_many_streams_run_scripts_at_once(self):
        url = self.tls_url("/sleep?ms=200").replace("localhost", "127.0.0.1")
        started = time.monotonic()
        r = subprocess.run(["nghttp", "-n", "-s", "-m", "40", url], capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(re.findall(rb"\s200\s+5 /sleep\?ms=200$", r.stdout, re.M)), 40, r.stdout[-500:])
        # Not one after another.
        self.assertLess(time.monotonic() - started, 40 * 0.2 / 2)


class Overload(unittest.TestCase):
    def setUp(self):
        self.folder = harness.Folder()
        harness.copy_site(self.folder.path)
        harness.write(self.folder.join("web", "static", "hello.txt"), "hello\n")
        self.server = harness.WebServer(
            self.folder.path, {"sites": [{"static": {}}]},
            {"QV_IO_BLOCKING_WORKERS": "1", "QV_IO_BLOCKING_QUEUE": "1", "QV_IO_TIMEOUT_MS": "2000"})

    def tearDown(self):
        self.server.stop()
        self.folder.remove()

    def test_a_full_queue_and_a_time_out_on_one_connection(self):
        c = h2frames.Client(self.server.port)
        try:
            bodies, statuses = {}, {}

            def read(*streams):
                """Until the answers of `streams` have ended."""
                deadline = time.monotonic() + harness.WAIT_S
                while not all(bodies.get(s, b"").endswith(b"<end>") for s in streams):
                    f = c.next_frame(deadline)
                    self.assertIsNotNone(f, (statuses, bodies))
                    if f.kind == h2frames.HEADERS:
                        statuses[f.stream] = h2frames.status_of(f.payload)
                    elif f.kind == h2frames.DATA:
                        bodies[f.stream] = bodies.get(f.stream, b"") + f.payload
                        if f.flags & h2frames.END_STREAM:
                            bodies[f.stream] += b"<end>"

            c.request(1, "/sleep?ms=1500")
            time.sleep(0.5)
            c.request(3, "/sleep?ms=1500")
            time.sleep(0.5)
            started = time.monotonic()
            c.request(5, "/page")
            c.request(7, "/static/hello.txt")
            read(5, 7)
            # At once, while the two scripts still hold the pool.
            self.assertLess(time.monotonic() - started, 0.5)
            self.assertEqual((statuses[5], bodies[5]), (500, b"The I/O blocking task queue is full (limit: 1)<end>"))
            self.assertEqual((statuses[7], bodies[7]), (200, b"hello\n<end>"))
            read(1, 3)
            self.assertEqual((statuses[1], bodies[1]), (200, b"slept<end>"))
            self.assertEqual((statuses[3], bodies[3]),
                             (500, b"I/O blocking task execution exceeds 2000 milliseconds<end>"))
        finally:
            c.close()


if __name__ == "__main__":
    harness.main()
