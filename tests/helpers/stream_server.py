#!/usr/bin/env python3
"""HTTP peers for the streamed-request tests: two servers on 127.0.0.1 (the
second one is "another origin"), their ports printed on one line. Every
request's Authorization header is remembered per path and read back with
/seen?path=..."""
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

seen = {}
seen_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with seen_lock:
            seen[url.path] = self.headers.get("Authorization", "(none)")
        if url.path == "/split":
            # "é" split between two chunks, with a pause between them.
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.chunk(b"caf\xc3")
            time.sleep(0.3)
            self.chunk(b"\xa9!")
            self.wfile.write(b"0\r\n\r\n")
        elif url.path == "/missing":
            self.answer(404, b"not here")
        elif url.path == "/slow":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.chunk(b"first")
            time.sleep(float(query.get("s", "20")))
        elif url.path == "/bytes":
            self.answer(200, b"x" * int(query.get("n", "0")))
        elif url.path == "/invalid":
            self.answer(200, b"a\xffb\xc3")
        elif url.path == "/reset":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"partial")
            self.wfile.flush()
            self.connection.shutdown(2)
        elif url.path == "/redirect":
            self.answer(302, b"", [("Location", query["to"])])
        elif url.path == "/echo":
            self.answer(200, self.command.encode() + b" " + body)
        elif url.path == "/seen":
            with seen_lock:
                self.answer(200, seen.get(query["path"], "(no request)").encode())
        else:
            self.answer(200, b"ok")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any


servers = [ThreadingHTTPServer(("127.0.0.1", 0), Handler) for _ in range(2)]
for server in servers:
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
print(" ".join(str(s.server_address[1]) for s in servers), flush=True)
# Ends with the test: standard input closes when the test process goes.
sys.stdin.read()
