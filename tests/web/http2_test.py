#!/usr/bin/env python3
"""HTTP/2 from real clients: curl and nghttp over TLS (ALPN "h2"), curl and
h2load in clear by prior knowledge. Each answer must be the one HTTP/1.1
gets; large files come whole under flow control; many streams share one
connection; and a server closed by its script finishes what it began."""
import os
import re
import socket
import subprocess
import time
import unittest

import h2frames
import harness
from harness import curl
from tls_test import make_certificate

# What differs between two answers to the same request by design.
VOLATILE = {"date", "set-cookie", "connection", "keep-alive"}
SIZE = 3 * 1024 * 1024 + 17


def answer(*args):
    """(status, headers as a dict of lower-case names, body) of one curl request."""
    out, status = curl("-i", *args, timeout=30)
    assert status == 0, (args, status, out[:200])
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers, body


def stable(headers):
    return {k: v for k, v in headers.items() if k not in VOLATILE}


def h2load(*args):
    r = subprocess.run(["h2load"] + list(args), capture_output=True, timeout=60)
    return r.stdout.decode(), r.returncode


class Http2(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = harness.Folder()
        cls.cert, _ = make_certificate(cls.folder)
        harness.write(cls.folder.join("web", "static", "hello.txt"), "hello over h2\n")
        harness.write(cls.folder.join("web", "static", "docs", "index.html"), "<p>index</p>\n")
        cls.big = os.urandom(SIZE)
        harness.write(cls.folder.join("web", "static", "big.bin"), cls.big)
        site = {"static": {"cache_control": "max-age=60"}}
        cls.plain = harness.WebServer(cls.folder.path, {"sites": [site]})
        cls.tls = harness.WebServer(cls.folder.path, {"sites": [dict(site, ssl={"cert": "cert.pem", "key": "key.pem"})]})

    @classmethod
    def tearDownClass(cls):
        cls.plain.stop()
        cls.tls.stop()
        cls.folder.remove()

    def tls_args(self):
        return ["--cacert", self.cert, "--resolve", "localhost:%d:127.0.0.1" % self.tls.port]

    def tls_url(self, path):
        return "https://localhost:%d%s" % (self.tls.port, path)

    def test_the_answers_are_those_of_http_1_1(self):
        cases = [("/static/hello.txt", []), ("/static/missing.txt", []), ("/static/docs", []),
                 ("/static/docs/", []), ("/static/hello.txt", ["-r", "3-7"]), ("/", []),
                 ("/static/hello.txt", ["-X", "POST"]), ("/static/hello.txt", ["-I"])]
        for path, extra in cases:
            with self.subTest(path=path, extra=extra):
                one = answer("--http1.1", *extra, self.plain.url(path))
                clear = answer("--http2-prior-knowledge", *extra, self.plain.url(path))
                over_tls = answer("--http2", *self.tls_args(), *extra, self.tls_url(path))
                self.assertEqual((clear[0], stable(clear[1]), clear[2]), (one[0], stable(one[1]), one[2]))
                self.assertEqual((over_tls[0], stable(over_tls[1]), over_tls[2]), (one[0], stable(one[1]), one[2]))
        status, headers, body = answer("--http2-prior-knowledge", "-I", self.plain.url("/static/big.bin"))
        self.assertEqual((status, headers["content-length"], body), (200, str(SIZE), b""))

    def test_the_protocol_is_http_2(self):
        out, status = curl("--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_version}",
                           self.plain.url("/static/hello.txt"))
        self.assertEqual((out, status), (b"2", 0))
        out, status = curl("--http2", *self.tls_args(), "-o", "/dev/null", "-w", "%{http_version}",
                           self.tls_url("/static/hello.txt"))
        self.assertEqual((out, status), (b"2", 0))
        # A client that offers only HTTP/1.1 still gets it.
        out, status = curl("--http1.1", *self.tls_args(), "-o", "/dev/null", "-w", "%{http_version}",
                           self.tls_url("/static/hello.txt"))
        self.assertEqual((out, status), (b"1.1", 0))

    def test_a_large_file_comes_whole_under_flow_control(self):
        for args in (["--http2-prior-knowledge", self.plain.url("/static/big.bin")],
                     ["--http2", *self.tls_args(), self.tls_url("/static/big.bin")]):
            out, status = curl(*args, timeout=30)
            self.assertEqual((len(out), status), (SIZE, 0))
            self.assertTrue(out == self.big)
        # nghttp's window is the protocol's smallest, 64 KiB.
        r = subprocess.run(["nghttp", "-w", "16", "-W", "16", self.tls_url("/static/big.bin").replace("localhost", "127.0.0.1")],
                           capture_output=True, timeout=30)
        self.assertEqual((r.returncode, len(r.stdout)), (0, SIZE))
        self.assertTrue(r.stdout == self.big)

    def test_many_streams_share_one_connection(self):
        url = self.tls_url("/static/hello.txt").replace("localhost", "127.0.0.1")
        r = subprocess.run(["nghttp", "-n", "-s", "-m", "150", url], capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(re.findall(rb"\s200\s+14 /static/hello.txt$", r.stdout, re.M)), 150, r.stdout[-500:])
        # (curl 7.88 multiplexes in parallel over TLS only: by prior knowledge it fails against any server.)
        urls = [self.tls_url("/static/hello.txt?n=%d" % i) for i in range(60)]
        out, status = curl("--http2", *self.tls_args(), "-Z", "--parallel-max", "60", *urls, timeout=30)
        self.assertEqual((out, status), (b"hello over h2\n" * 60, 0))

    def test_h2load_has_no_failed_request(self):
        for url in (self.plain.url("/static/hello.txt"), self.tls_url("/static/hello.txt").replace("localhost", "127.0.0.1")):
            with self.subTest(url=url):
                out, status = h2load("-n", "3000", "-c", "6", "-m", "10", url)
                self.assertEqual(status, 0, out)
                self.assertIn("3000 succeeded, 0 failed, 0 errored", out)
                self.assertIn("status codes: 3000 2xx", out)


class Closing(unittest.TestCase):
    """`close` of the WebServer value: no new connection, the answers begun
    are finished (within QV_IO_TIMEOUT_MS), then the script ends."""

    def setUp(self):
        self.folder = harness.Folder()
        harness.write(self.folder.join("web", "static", "big.bin"), b"z" * (4 * 1024 * 1024))

    def tearDown(self):
        self.folder.remove()

    def serve_then_close(self, close_ms, env=None):
        script = ('let server = net.listen({type: "web", bind: "127.0.0.1:0", sites: [{static: {}}]})\n'
                  'set_timeout(fn() { server.close() }, %d)\n' % close_ms)
        p = harness.Qv(self.folder.path, script, env)
        port = int(harness.BANNER.match(p.line()).group(3))
        return p, port

    def download(self, port, protocol):
        return subprocess.Popen(["curl", "-sS", protocol, "--limit-rate", "2M", "-o", "-", "--max-time", "20",
                                 "http://127.0.0.1:%d/static/big.bin" % port],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def test_answers_begun_are_finished(self):
        p, port = self.serve_then_close(800)
        downloads = [self.download(port, "--http2-prior-knowledge"), self.download(port, "--http1.1")]
        idle = socket.create_connection(("127.0.0.1", port), timeout=harness.WAIT_S)
        time.sleep(1.2)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=harness.WAIT_S).close()
        # A connection without a request is closed at once.
        self.assertEqual(idle.recv(10), b"")
        idle.close()
        for d in downloads:
            out, err = d.communicate(timeout=30)
            self.assertEqual((len(out), d.returncode), (4 * 1024 * 1024, 0), err)
        out, err, status = p.finish()
        self.assertEqual((err, status), ("", 0))

    def test_the_io_time_limit_bounds_the_wait(self):
        # A client that takes nothing past its first window keeps its answer unfinished.
        p, port = self.serve_then_close(300, {"QV_IO_TIMEOUT_MS": "1000"})
        stuck = h2frames.Client(port)
        stuck.request(1, "/static/big.bin")
        started = time.monotonic()
        frames = stuck.read_to_end(timeout=10)
        self.assertTrue(stuck.closed)
        self.assertLess(time.monotonic() - started, 5)
        self.assertIn(h2frames.GOAWAY, [f.kind for f in frames])
        self.assertEqual(sum(len(f.payload) for f in frames if f.kind == h2frames.DATA), 65535)
        stuck.close()
        out, err, status = p.finish(timeout=10)
        self.assertEqual((err, status), ("", 0))

if __name__ == "__main__":
    harness.main()
