#!/usr/bin/env python3
"""Sessions travel in the signed cookie "qv.session.id": a cookie the
client changed, or one signed with another key, starts a new session, and
two servers started with the same QV_WEB_SESSION_KEY behind an nginx
upstream (round robin over both) carry each other's sessions on.

The cookie value is the Base64 HMAC-SHA256 digest of the rest, and the
rest is the session's id, its expiry and its entries (name and JSON text,
each in unpadded URL-safe Base64), joined by dots."""
import base64
import hashlib
import hmac
import os
import socket
import subprocess
import time
import unittest

import harness
from harness import header

KEY = "k" * 32 + "e" * 32
OTHER_KEY = "o" * 64


def url64(data):
    return base64.urlsafe_b64encode(data.encode()).rstrip(b"=").decode()


def from_url64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4)).decode()


def signed(rest, key=KEY):
    return base64.b64encode(hmac.new(key.encode(), rest.encode(), hashlib.sha256).digest()).decode() + rest


def cookie_of(session_id, entries, key=KEY):
    rest = session_id + "." + str(int(time.time()) + 3600)
    for name, json_text in entries:
        rest += "." + url64(name) + "." + url64(json_text)
    return signed(rest, key)


def read_cookie(value, key=KEY):
    """(id, entries) of a cookie value this key signed."""
    rest = value[44:]
    assert signed(rest, key) == value, "not signed with the key"
    parts = rest.split(".")
    return parts[0], [(from_url64(parts[i]), from_url64(parts[i + 1])) for i in range(2, len(parts), 2)]


class Nginx:
    """nginx in front of `ports`, round robin, telling which one answered in X-Upstream."""

    def __init__(self, folder, ports):
        self.port = harness.free_port()
        os.makedirs(folder.join("nginx", "tmp"))
        conf = folder.join("nginx", "nginx.conf")
        tmp = folder.join("nginx", "tmp")
        servers = "".join("server 127.0.0.1:%d;" % p for p in ports)
        harness.write(conf, """daemon off; master_process off; worker_processes 1;
pid %(dir)s/nginx.pid; error_log %(dir)s/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path %(tmp)s; proxy_temp_path %(tmp)s; fastcgi_temp_path %(tmp)s;
  uwsgi_temp_path %(tmp)s; scgi_temp_path %(tmp)s;
  upstream backends { %(servers)s }
  server {
    listen 127.0.0.1:%(port)d;
    location / { proxy_pass http://backends; add_header X-Upstream $upstream_addr always; }
  }
}
""" % {"dir": folder.join("nginx"), "tmp": tmp, "servers": servers, "port": self.port})
        self.proc = subprocess.Popen(["nginx", "-p", folder.join("nginx"), "-c", conf, "-e",
                                      folder.join("nginx", "error.log")],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + harness.WAIT_S
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("nginx did not start")
                time.sleep(0.02)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(harness.WAIT_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Sessions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = harness.Folder()
        harness.write(cls.folder.join("web", "static", "a.txt"), "a")
        config = {"sites": [{"static": {}}]}
        cls.first = harness.WebServer(cls.folder.path, config, {"QV_WEB_SESSION_KEY": KEY})
        cls.second = harness.WebServer(cls.folder.path, config, {"QV_WEB_SESSION_KEY": KEY})
        cls.stranger = harness.WebServer(cls.folder.path, config, {"QV_WEB_SESSION_KEY": OTHER_KEY})
        cls.nginx = Nginx(cls.folder, [cls.first.port, cls.second.port])

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        for s in (cls.first, cls.second, cls.stranger):
            s.stop()
        cls.folder.remove()

    def through_nginx(self, cookie=None):
        """(the backend that answered, the session cookie value it set)."""
        import http.client
        c = http.client.HTTPConnection("127.0.0.1", self.nginx.port, timeout=harness.WAIT_S)
        c.request("GET", "/static/a.txt", headers={"Cookie": "qv.session.id=" + cookie} if cookie else {})
        r = c.getresponse()
        self.assertEqual((r.status, r.read()), (200, b"a"))
        set_cookie = r.getheader("Set-Cookie")
        c.close()
        return r.getheader("X-Upstream"), set_cookie[len("qv.session.id="):set_cookie.index(";")]

    def test_two_servers_with_one_key_carry_each_others_sessions(self):
        backend, value = self.through_nginx()
        session_id, entries = read_cookie(value)
        self.assertEqual(entries, [])
        seen = {backend}
        for _ in range(3):
            backend, value = self.through_nginx(value)
            seen.add(backend)
            self.assertEqual(read_cookie(value), (session_id, []))
        self.assertEqual(len(seen), 2, seen)  # both servers answered
        # Entries come back as they were written, from either server.
        entry = ("__qv_session_json", '"{\\"n\\":1}"')
        value = cookie_of("abc", [entry])
        for _ in range(2):
            _, value = self.through_nginx(value)
            self.assertEqual(read_cookie(value), ("abc", [entry]))

    def test_a_changed_or_foreign_cookie_starts_a_new_session(self):
        entry = ("__qv_session_json", '"{}"')
        value = cookie_of("abc", [entry])
        changed = value[:-1] + ("A" if value[-1] != "A" else "B")
        for cookie in [changed, cookie_of("abc", [entry], OTHER_KEY), value[:40], "x" * 44 + value[44:]]:
            _, got = self.through_nginx(cookie)
            session_id, entries = read_cookie(got)
            self.assertNotEqual(session_id, "abc")
            self.assertEqual(entries, [])
        status, headers, _ = self.stranger.request("GET", "/static/a.txt", {"Cookie": "qv.session.id=" + value})
        got = header(headers, "set-cookie")
        self.assertNotEqual(read_cookie(got[len("qv.session.id="):got.index(";")], OTHER_KEY)[0], "abc")


if __name__ == "__main__":
    harness.main()
