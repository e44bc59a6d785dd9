#!/usr/bin/env python3
"""Clients that ask for a large answer and then take none of it: an HTTP/1.1
client that never reads its socket (plain and over TLS), an HTTP/2 client that keeps its window
shut and one that stops reading the connection. Each is ended within the I/O
time limit (over HTTP/2 the stream is reset first), so that such clients
never fill the connection limit, and other clients are served meanwhile."""
import socket
import ssl
import struct
import time
import unittest

import h2frames
import harness
from h2frames import CANCEL, HEADERS, RST_STREAM, SETTINGS, frame
from tls_test import make_certificate

LIMIT = 4  # QV_NET_CONNECTION_LIMIT of the server
IO_TIMEOUT_MS = 800
BIG = 16 * 1024 * 1024
INITIAL_WINDOW_SIZE = 0x4


def stalled_socket(port):
    """A connection whose receive buffer is as small as the system allows."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(harness.WAIT_S)
    s.connect(("127.0.0.1", port))
    return s


def read_all(s, timeout=harness.WAIT_S):
    """What arrives until the server ends the connection; None when it does not within `timeout`."""
    s.settimeout(timeout)
    got = 0
    try:
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                return got
            got += len(chunk)
    except ConnectionResetError:
        return got
    except socket.timeout:
        return None


class StalledClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = harness.Folder()
        harness.write(cls.folder.join("web", "static", "big.bin"), b"x" * BIG)
        harness.write(cls.folder.join("web", "static", "a.txt"), "a")
        harness.write(cls.folder.join("web", "main.qv"), 'send_file("static/big.bin")\n')
        cls.server = harness.WebServer(cls.folder.path, {"sites": [{"static": {}}]},
                                       {"QV_NET_CONNECTION_LIMIT": str(LIMIT),
                                        "QV_IO_TIMEOUT_MS": str(IO_TIMEOUT_MS),
                                        "QV_WEB_HEADER_TIMEOUT_MS": "1500"})

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.folder.remove()

    def served(self):
        status, _, body = self.server.request("GET", "/static/a.txt")
        return status, body

    def test_http1_reader_that_never_reads_is_ended(self):
        for path in ("/static/big.bin", "/sent"):  # sendfile, and a file a route sends
            with self.subTest(path=path):
                stalled = [stalled_socket(self.server.port) for _ in range(LIMIT)]
                try:
                    for s in stalled:
                        s.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % path).encode())
                    # Every connection the service may hold is taken; once the
                    # writes have stood still for the limit they end.
                    time.sleep(3 * IO_TIMEOUT_MS / 1000)
                    self.assertEqual(self.served(), (200, b"a"))
                    for s in stalled:
                        got = read_all(s)
                        self.assertIsNotNone(got, "the stalled connection stays open")
                        self.assertLess(got, BIG)
                finally:
                    for s in stalled:
                        s.close()

    def test_http2_window_kept_shut_resets_the_stream(self):
        clients = []
        try:
            for _ in range(LIMIT):
                c = h2frames.Client(self.server.port, preface=False)
                clients.append(c)
                c.send(h2frames.PREFACE + frame(SETTINGS, 0, 0, struct.pack(">HI", INITIAL_WINDOW_SIZE, 0)))
                c.request(1, "/static/big.bin")
            started = time.monotonic()
            for c in clients:
                frames = c.frames_until(lambda fs: any(f.kind == RST_STREAM for f in fs), timeout=5)
                self.assertTrue(any(f.kind == HEADERS and f.stream == 1 for f in frames), frames)
                reset = [f for f in frames if f.kind == RST_STREAM]
                self.assertEqual([(f.stream, f.error_code()) for f in reset], [(1, CANCEL)], frames)
            self.assertGreater(time.monotonic() - started, IO_TIMEOUT_MS / 1000 * 0.9)
            # With nothing in work the connections then end, and others are served.
            for c in clients:
                c.read_to_end(timeout=5)
                self.assertTrue(c.closed, "the connection stays open")
            self.assertEqual(self.served(), (200, b"a"))
        finally:
            for c in clients:
                c.close()

    def test_http2_reader_that_stops_reading_is_ended(self):
        s = stalled_socket(self.server.port)
        try:
            # Windows wide open: what holds the answer back is the unread socket.
            s.sendall(h2frames.PREFACE + frame(SETTINGS, 0, 0, struct.pack(">HI", INITIAL_WINDOW_SIZE, 0x7FFFFFFF)) +
                      frame(h2frames.WINDOW_UPDATE, 0, 0, struct.pack(">I", BIG)) +
                      frame(HEADERS, h2frames.END_HEADERS | h2frames.END_STREAM, 1,
                            h2frames.request_block("/static/big.bin")))
            time.sleep(3 * IO_TIMEOUT_MS / 1000)
            self.assertEqual(self.served(), (200, b"a"))
            got = read_all(s)
            self.assertIsNotNone(got, "the stalled connection stays open")
            self.assertLess(got, BIG)
        finally:
            s.close()


class StalledTlsClient(unittest.TestCase):
    def test_tls_reader_that_never_reads_is_ended(self):
        folder = harness.Folder()
        self.addCleanup(folder.remove)
        cert, _ = make_certificate(folder)
        harness.write(folder.join("web", "static", "big.bin"), b"x" * BIG)
        harness.write(folder.join("web", "static", "a.txt"), "a")
        site = {"static": {}, "ssl": {"cert": "cert.pem", "key": "key.pem"}}
        server = harness.WebServer(folder.path, {"sites": [site]},
                                   {"QV_NET_CONNECTION_LIMIT": "1", "QV_IO_TIMEOUT_MS": str(IO_TIMEOUT_MS)})
        self.addCleanup(server.stop)
        context = ssl.create_default_context(cafile=cert)
        context.set_alpn_protocols(["http/1.1"])
        with context.wrap_socket(stalled_socket(server.port), server_hostname="localhost") as s:
            s.sendall(b"GET /static/big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n")
            time.sleep(3 * IO_TIMEOUT_MS / 1000)
            # The only connection the service may hold has been let go.
            out, status = harness.curl("--cacert", cert, server.url("/static/a.txt").replace("127.0.0.1", "localhost"),
                                       "--resolve", "localhost:%d:127.0.0.1" % server.port)
            self.assertEqual((out, status), (b"a", 0))
            got = 0
            s.settimeout(harness.WAIT_S)
            try:
                while True:
                    chunk = s.recv(1 << 20)
                    if not chunk:
                        break
                    got += len(chunk)
            except (ssl.SSLError, ConnectionResetError):
                pass
            self.assertLess(got, BIG)


if __name__ == "__main__":
    harness.main()
