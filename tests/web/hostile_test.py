#!/usr/bin/env python3
"""Clients that misbehave on purpose, written frame by frame over raw
sockets: too many streams, a flood of resets, an endless header block, a
header block past the limit, a preface sent slowly, a request body that
stops coming, and more connections than QV_NET_CONNECTION_LIMIT allows. After each the server keeps answering
other clients."""
import socket
import time
import unittest

import h2frames
import harness
from h2frames import CONTINUATION, END_HEADERS, END_STREAM, GOAWAY, HEADERS, RST_STREAM, SETTINGS, frame

LIMIT = 4  # QV_NET_CONNECTION_LIMIT of the server
HEADER_TIMEOUT_MS = 700


class Hostile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = harness.Folder()
        harness.write(cls.folder.join("web", "static", "a.txt"), "a")
        harness.write(cls.folder.join("web", "main.qv"), 'print(web.post.a ?? "no form")\n')
        cls.server = harness.WebServer(cls.folder.path, {"sites": [{"static": {}}]},
                                       {"QV_NET_CONNECTION_LIMIT": str(LIMIT),
                                        "QV_WEB_HEADER_TIMEOUT_MS": str(HEADER_TIMEOUT_MS)})

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.folder.remove()

    def tearDown(self):
        self.assert_others_are_served()

    def assert_others_are_served(self):
        # The connections a case left behind may take a moment to be counted out.
        deadline = time.monotonic() + harness.WAIT_S
        while True:
            try:
                out, status = harness.curl("--http2-prior-knowledge", self.server.url("/static/a.txt"))
                if (out, status) == (b"a", 0):
                    return
            except Exception:
                pass
            if time.monotonic() > deadline:
                self.fail("the server no longer answers")
            time.sleep(0.05)

    def client(self):
        c = h2frames.Client(self.server.port)
        self.addCleanup(c.close)
        return c

    def test_settings_bound_streams_and_headers(self):
        c = self.client()
        first = c.frames_until(lambda fs: any(f.kind == SETTINGS and not f.flags for f in fs))
        settings = h2frames.settings_of(first[-1].payload)
        self.assertEqual(settings[h2frames.MAX_CONCURRENT_STREAMS], 100)
        self.assertGreaterEqual(settings[h2frames.MAX_HEADER_LIST_SIZE], 65536)

    def test_a_stream_flood_is_refused_past_100_streams(self):
        c = self.client()
        streams = list(range(1, 2 * 400, 2))
        c.send(b"".join(frame(HEADERS, END_HEADERS | END_STREAM, s, h2frames.request_block("/static/a.txt"))
                        for s in streams))

        def settled(frames):
            done = {f.stream for f in frames if f.kind == RST_STREAM}
            done |= {f.stream for f in frames if f.kind == h2frames.DATA and f.flags & END_STREAM}
            return done >= set(streams)
        frames = c.frames_until(settled)
        refused = [f for f in frames if f.kind == RST_STREAM]
        self.assertFalse(c.closed)
        self.assertTrue(refused)
        self.assertTrue(all(f.error_code() == h2frames.REFUSED_STREAM for f in refused))
        self.assertGreaterEqual(len(streams) - len(refused), 100)
        # The connection goes on.
        c.request(1001, "/static/a.txt")
        self.assertEqual(h2frames.answered(c.frames_until(lambda fs: h2frames.answered(fs, 1001)), 1001), 200)

    def test_a_reset_flood_ends_the_connection(self):
        c = self.client()
        flood = b"".join(frame(HEADERS, END_HEADERS, s, h2frames.request_block("/static/a.txt", method="POST"))
                         + frame(RST_STREAM, 0, s, h2frames.CANCEL.to_bytes(4, "big"))
                         for s in range(1, 2 * 1000, 2))
        try:
            c.send(flood)
        except (BrokenPipeError, ConnectionResetError):
            pass
        frames = c.read_to_end()
        self.assertTrue(c.closed)
        goaway = [f.error_code() for f in frames if f.kind == GOAWAY]
        self.assertEqual(len(goaway), 1)
        self.assertNotEqual(goaway[0], h2frames.NO_ERROR)

    def test_a_continuation_flood_ends_the_connection(self):
        c = self.client()
        c.send(frame(HEADERS, 0, 1, h2frames.request_block("/static/a.txt")))
        # Far more than the socket buffers hold (about 2 MB), so that the
        # sending must fail once the server has closed, however late the
        # client notices.
        flood = 100_000
        sent = 0
        try:
            for _ in range(flood):
                c.send(frame(CONTINUATION, 0, 1, h2frames.literal("x-filler", "y")))
                sent += 1
        except (BrokenPipeError, ConnectionResetError):
            pass
        frames = c.read_to_end()
        self.assertTrue(c.closed)
        self.assertIsNone(h2frames.answered(frames, 1))
        self.assertLess(sent, flood)

    def test_a_header_block_past_the_limit_is_answered_431(self):
        c = self.client()
        line = h2frames.literal("x-big", "v" * 8000)
        block = h2frames.request_block("/static/a.txt") + line * 18  # 144 kB: past 65536 + 4 * 128 + 65536
        pieces = [block[i:i + 16384] for i in range(0, len(block), 16384)]
        data = frame(HEADERS, END_STREAM | (END_HEADERS if len(pieces) == 1 else 0), 1, pieces[0])
        for i, piece in enumerate(pieces[1:], 1):
            data += frame(CONTINUATION, END_HEADERS if i == len(pieces) - 1 else 0, 1, piece)
        c.send(data)
        frames = c.frames_until(lambda fs: h2frames.answered(fs, 1))
        self.assertEqual(h2frames.answered(frames, 1), 431)
        c.request(3, "/static/a.txt")
        self.assertEqual(h2frames.answered(c.frames_until(lambda fs: h2frames.answered(fs, 3)), 3), 200)

    def test_a_slow_preface_is_cut_off(self):
        c = h2frames.Client(self.server.port, preface=False)
        self.addCleanup(c.close)
        started = time.monotonic()
        c.send(h2frames.PREFACE[:10])
        time.sleep(0.2)
        c.send(h2frames.PREFACE[10:16])
        frames = c.read_to_end()
        self.assertEqual((frames, c.closed), ([], True))
        self.assertLess(time.monotonic() - started, HEADER_TIMEOUT_MS / 1000 + 2)
        # After a whole preface, an idle connection says GOAWAY when the limit passes.
        c = self.client()
        c.request(1, "/static/a.txt")
        started = time.monotonic()
        frames = c.read_to_end()
        self.assertEqual(h2frames.answered(frames, 1), 200)
        self.assertEqual([f.error_code() for f in frames if f.kind == GOAWAY], [h2frames.NO_ERROR])
        self.assertTrue(c.closed)
        self.assertLess(time.monotonic() - started, HEADER_TIMEOUT_MS / 1000 + 2)

    def test_a_body_that_stops_coming_resets_its_stream(self):
        c = self.client()
        form = [("content-type", "application/x-www-form-urlencoded"), ("content-length", "100")]
        c.send(frame(HEADERS, END_HEADERS, 1, h2frames.request_block("/form", method="POST", headers=form)) +
               frame(h2frames.DATA, 0, 1, b"a=" + b"x" * 40))
        started = time.monotonic()
        c.request(3, "/static/a.txt")
        frames = c.frames_until(lambda fs: any(f.kind == RST_STREAM and f.stream == 1 for f in fs))
        self.assertEqual(h2frames.answered(frames, 3), 200)
        self.assertIsNone(h2frames.answered(frames, 1))
        self.assertEqual([f.error_code() for f in frames if f.kind == RST_STREAM], [h2frames.CANCEL])
        self.assertGreater(time.monotonic() - started, HEADER_TIMEOUT_MS / 1000 - 0.1)
        # The connection goes on, and a whole form is read.
        c.send(frame(HEADERS, END_HEADERS, 5, h2frames.request_block("/form", method="POST", headers=form[:1])) +
               frame(h2frames.DATA, END_STREAM, 5, b"a=whole"))
        frames = c.frames_until(lambda fs: any(f.kind == h2frames.DATA and f.stream == 5 for f in fs))
        self.assertEqual([f.payload for f in frames if f.kind == h2frames.DATA and f.stream == 5], [b"whole"])

    def hold(self, count):
        """`count` connections the server took and counts (those of earlier
        cases may take a moment to be counted out)."""
        deadline = time.monotonic() + harness.WAIT_S
        while True:
            held = []
            try:
                for _ in range(count):
                    c = h2frames.Client(self.server.port)
                    held.append(c)
                    c.request(1, "/static/a.txt")
                    if h2frames.answered(c.frames_until(lambda fs: h2frames.answered(fs, 1)), 1) != 200:
                        raise ConnectionResetError
                for c in held:
                    self.addCleanup(c.close)
                return held
            except OSError:
                for c in held:
                    c.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def test_connections_past_the_limit_are_closed_at_once(self):
        held = self.hold(LIMIT)
        started = time.monotonic()
        extra = socket.create_connection(("127.0.0.1", self.server.port), timeout=harness.WAIT_S)
        extra.sendall(b"GET /static/a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        try:
            self.assertEqual(extra.recv(100), b"")
        except ConnectionResetError:
            pass
        self.assertLess(time.monotonic() - started, 1)
        extra.close()
        held.pop().close()  # room again (tearDown asks)


if __name__ == "__main__":
    harness.main()
