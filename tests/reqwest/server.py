#!/usr/bin/env python3
"""A small HTTP server on 127.0.0.1 for the reqwest script tests.

Prints its port on the first line of standard output, then serves until the
process that started it is gone (or two minutes have passed). Requests in
absolute form ("GET http://host/path") are answered too, so it also serves
as an HTTP proxy. Paths:
  /echo                 the request: method, target, some headers, the body
  /redirect?to=PATH     302 to PATH
  /chain/N              302 to /chain/N-1, and /chain/0 to /echo
  /login                sets the cookie sid=abc and redirects to /echo
  /two-cookies          two Set-Cookie headers
  /bytes?type=T&hex=H   the bytes H (hex) with Content-Type T
  /status?code=N        an answer with status N
  /slow?ms=N            answers after N milliseconds
  /odd-headers          a header with a non-ASCII byte beside a plain one
"""
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LIFETIME_S = 120


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if not any(name.lower() == "content-type" for name, _ in headers):
            self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def echo(self, target):
        body = self.read_body()
        lines = ["method: " + self.command, "target: " + target]
        content_type = self.headers.get("Content-Type") or ""
        for name in ("Content-Type", "Cookie", "X-Trace", "X-Empty"):
            if name in self.headers:
                value = self.headers[name]
                if name == "Content-Type" and value.startswith("multipart/form-data"):
                    value = "multipart/form-data (boundary)"  # the boundary differs every time
                lines.append((name.lower() + ": " + value).rstrip())
        if content_type.startswith("multipart/form-data"):
            lines += multipart_lines(body, content_type)
        elif body:
            lines.append("body: " + body.decode("utf-8", "replace"))
        self.reply(200, "\n".join(lines))

    def route(self):
        target = self.path
        parsed = urllib.parse.urlsplit(target)
        query = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        path = parsed.path
        if target.startswith("http://"):
            return self.echo("proxied " + target)
        if path == "/echo":
            return self.echo(target)
        if path == "/redirect":
            self.read_body()
            return self.reply(302, "moved", [("Location", query.get("to", "/echo"))])
        if path.startswith("/chain/"):
            n = int(path[len("/chain/"):])
            return self.reply(302, "moved", [("Location", "/chain/%d" % (n - 1) if n > 0 else "/echo")])
        if path == "/login":
            return self.reply(302, "moved", [("Set-Cookie", "sid=abc; Path=/"), ("Location", "/echo")])
        if path == "/two-cookies":
            return self.reply(200, "ok", [("Set-Cookie", "a=1"), ("X-Between", "x"), ("Set-Cookie", "b=2")])
        if path == "/bytes":
            return self.reply(200, bytes.fromhex(query.get("hex", "")), [("Content-Type", query.get("type", ""))])
        if path == "/status":
            code = int(query.get("code", "200"))
            return self.reply(code, "status %d" % code)
        if path == "/slow":
            time.sleep(int(query.get("ms", "0")) / 1000.0)
            return self.reply(200, "slow")
        if path == "/odd-headers":
            self.send_response(200)
            self.send_header("X-Plain", "fine")
            self.send_header("X-Latin", "caf\u00e9")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return None
        return self.reply(404, "not found")

    def handle_one_request(self):
        try:
            self.raw_requestline = self.rfile.readline(65537)
            if not self.raw_requestline:
                self.close_connection = True
                return
            if not self.parse_request():
                return
            self.route()
            self.wfile.flush()
        except (ConnectionError, TimeoutError):
            self.close_connection = True


def multipart_lines(body, content_type):
    boundary = content_type.split("boundary=", 1)[1].strip('"').encode()
    lines = []
    for chunk in body.split(b"--" + boundary)[1:]:
        if chunk.startswith(b"--"):
            break
        head, _, data = chunk.strip(b"\r\n").partition(b"\r\n\r\n")
        fields = {}
        for line in head.decode().split("\r\n"):
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        lines.append("part: " + fields.get("content-disposition", "") + " | type: " +
                     fields.get("content-type", "-") + " | data: " + data.decode("utf-8", "replace"))
    return lines


def watch_parent(parent):
    started = time.monotonic()
    while os.getppid() == parent and time.monotonic() - started < LIFETIME_S:
        time.sleep(0.2)
    os._exit(0)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
