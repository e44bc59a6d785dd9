#!/usr/bin/env python3
"""A static site served by the real server, driven by curl and http.client:
content types, ranges, conditional requests, pre-compressed files, folders,
"QV 404", HEAD, the session cookie, and paths that must not leave the folder."""
import email.utils
import gzip
import os
import time
import unittest

import harness
from harness import curl, header

PAGE = "<!DOCTYPE html><p>the page</p>\n" * 20
BIG = bytes(range(256)) * 4096  # 1 MiB


class StaticSite(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = harness.Folder()
        static = cls.folder.join("web", "static")
        files = {
            "hello.txt": "hello static\n",
            "style.css": "p { color: red }",
            "data.json": '{"a": 1}',
            "logo.png": b"\x89PNG\r\n\x1a\nfake",
            "page.html": PAGE,
            "page.html.gz": gzip.compress(PAGE.encode()),
            "page.html.br": b"brotli bytes",
            "digits.txt": "0123456789",
            "big.bin": BIG,
            "docs/index.html": "<h1>docs</h1>",
            "nodefault/a.txt": "a",
            ".env": "SECRET=1",
        }
        for name, data in files.items():
            harness.write(os.path.join(static, name), data)
        harness.write(cls.folder.join("secret.txt"), "secret")
        os.symlink(cls.folder.join("secret.txt"), os.path.join(static, "out.txt"))
        os.symlink("hello.txt", os.path.join(static, "in.txt"))
        cls.server = harness.WebServer(cls.folder.path, {"sites": [{"static": {"cache_control": "max-age=60"}}]})

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.folder.remove()

    def get(self, path, headers=None, method="GET"):
        return self.server.request(method, path, headers)

    def test_files_with_their_content_types(self):
        for name, expected in [("hello.txt", "text/plain; charset=utf-8"), ("style.css", "text/css; charset=utf-8"),
                               ("data.json", "application/json; charset=utf-8"), ("logo.png", "image/png"),
                               ("page.html", "text/html; charset=utf-8"), ("big.bin", "application/octet-stream")]:
            status, headers, body = self.get("/static/" + name)
            self.assertEqual(status, 200, name)
            self.assertEqual(header(headers, "content-type"), expected, name)
            with open(os.path.join(self.folder.join("web", "static"), name), "rb") as f:
                self.assertEqual(body, f.read(), name)
            self.assertEqual(header(headers, "cache-control"), "max-age=60")
        out, _ = curl(self.server.url("/static/big.bin"))
        self.assertEqual(out, BIG)

    def test_ranges(self):
        status, headers, body = self.get("/static/digits.txt", {"Range": "bytes=2-4"})
        self.assertEqual((status, body, header(headers, "content-range")), (206, b"234", "bytes 2-4/10"))
        self.assertEqual(header(headers, "cache-control"), "max-age=60")
        status, headers, body = self.get("/static/digits.txt", {"Range": "bytes=20-"})
        self.assertEqual((status, header(headers, "content-range")), (416, "bytes */10"))
        self.assertIsNone(header(headers, "cache-control"))
        out, _ = curl("-r", "-3", self.server.url("/static/big.bin"))
        self.assertEqual(out, BIG[-3:])
        out, _ = curl("-r", "1000000-", self.server.url("/static/big.bin"))
        self.assertEqual(out, BIG[1000000:])

    def test_conditional_requests(self):
        _, headers, _ = self.get("/static/hello.txt")
        tag, modified = header(headers, "etag"), header(headers, "last-modified")
        mtime = os.stat(self.folder.join("web", "static", "hello.txt")).st_mtime
        self.assertEqual(email.utils.parsedate_to_datetime(modified).timestamp(), int(mtime))
        for conditions in [{"If-None-Match": tag}, {"If-Modified-Since": modified}]:
            status, headers, body = self.get("/static/hello.txt", conditions)
            self.assertEqual((status, body), (304, b""), conditions)
            self.assertEqual(header(headers, "etag"), tag)
            self.assertEqual(header(headers, "cache-control"), "max-age=60")
        self.assertEqual(self.get("/static/hello.txt", {"If-None-Match": '"other"'})[0], 200)
        out, _ = curl("-i", "-z", modified, self.server.url("/static/hello.txt"))
        self.assertTrue(out.startswith(b"HTTP/1.1 304 "), out)

    def test_precompressed_files_chosen_by_accept_encoding(self):
        out, _ = curl("--compressed", "-H", "Accept-Encoding: gzip", "-i", self.server.url("/static/page.html"))
        self.assertIn(b"\r\nContent-Encoding: gzip\r\n", out)
        self.assertTrue(out.endswith(PAGE.encode()))
        status, headers, body = self.get("/static/page.html", {"Accept-Encoding": "gzip, br"})
        self.assertEqual((status, body, header(headers, "content-encoding")), (200, b"brotli bytes", "br"))
        self.assertEqual(header(headers, "vary"), "Accept-Encoding")
        self.assertEqual(header(headers, "content-type"), "text/html; charset=utf-8")
        status, headers, body = self.get("/static/page.html")
        self.assertEqual((body, header(headers, "content-encoding")), (PAGE.encode(), None))

    def test_folders_and_missing_files(self):
        status, headers, body = self.get("/static/docs/")
        self.assertEqual((status, body), (200, b"<h1>docs</h1>"))
        status, headers, _ = self.get("/static/docs?x=1")
        self.assertEqual((status, header(headers, "location")), (301, "/static/docs/?x=1"))
        # A target with more leading slashes is still a path, never another host.
        for path in ["//static/docs", "///static/docs"]:
            status, headers, _ = self.get(path)
            self.assertEqual((status, header(headers, "location")), (301, "/static/docs/"), path)
        out, _ = curl("-L", self.server.url("/static/docs"))
        self.assertEqual(out, b"<h1>docs</h1>")
        for path in ["/static/missing.txt", "/static/nodefault/", "/static/.env"]:
            status, headers, body = self.get(path)
            self.assertEqual((status, body), (404, b"QV 404"), path)
            self.assertEqual(header(headers, "content-type"), "text/plain; charset=utf-8")
            self.assertIsNone(header(headers, "cache-control"))

    def test_head(self):
        status, headers, body = self.get("/static/big.bin", method="HEAD")
        self.assertEqual((status, body, header(headers, "content-length")), (200, b"", str(len(BIG))))
        out, _ = curl("-I", self.server.url("/static/missing.txt"))
        self.assertTrue(out.startswith(b"HTTP/1.1 404 "), out)
        self.assertNotIn(b"QV 404", out)

    def test_other_methods_and_paths_reach_the_entry_script(self):
        for method, path in [("POST", "/static/hello.txt"), ("GET", "/"), ("OPTIONS", "/anything")]:
            status, headers, body = self.get(path, method=method)
            self.assertEqual(status, 500, (method, path))
            self.assertEqual(header(headers, "server"), "QV")
        status, headers, body = self.get("/", method="TRACE")
        self.assertEqual((status, body), (404, b"QV 404"))
        self.assertIsNone(header(headers, "set-cookie"))

    def test_session_cookie_attributes(self):
        _, headers, _ = self.get("/static/hello.txt")
        cookie = header(headers, "set-cookie")
        parts = [p.strip() for p in cookie.split(";")]
        self.assertTrue(parts[0].startswith("qv.session.id="))
        self.assertEqual(sorted(p for p in parts[1:] if not p.startswith("Expires=")),
                         ["HttpOnly", "Path=/", "SameSite=Lax"])
        expires = [p for p in parts if p.startswith("Expires=")][0][len("Expires="):]
        ahead = email.utils.parsedate_to_datetime(expires).timestamp() - time.time()
        self.assertTrue(86400 - 60 < ahead <= 86400 + 1, ahead)

    def test_paths_never_leave_the_folder(self):
        for path in ["/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/%2E%2e/secret.txt",
                     "/static/docs/../../secret.txt", "/static/..%2fsecret.txt", "/static/..%5csecret.txt",
                     "/static/..\\secret.txt", "/static/hello.txt%00.png", "/static/%2fetc%2fpasswd",
                     "/static//etc/passwd", "/static/out.txt", "/static/%2eenv"]:
            status, _, body = self.get(path)
            self.assertEqual((status, body), (404, b"QV 404"), path)
        self.assertEqual(self.get("/static/in.txt")[2], b"hello static\n")

    def test_keep_alive_and_pipelining(self):
        c = self.server.connection()
        for _ in range(3):
            c.request("GET", "/static/hello.txt")
            self.assertEqual(c.getresponse().read(), b"hello static\n")
        c.close()
        requests = b"GET /static/hello.txt HTTP/1.1\r\nHost: x\r\n\r\n" * 2 + \
                   b"GET /static/digits.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        got = harness.raw_exchange(self.server.port, requests)
        self.assertEqual(got.count(b"HTTP/1.1 200 OK"), 3)
        self.assertTrue(got.endswith(b"0123456789"))

    def test_a_long_pipeline_is_answered_whole(self):
        count = 1000
        requests = b"GET /static/hello.txt HTTP/1.1\r\nHost: x\r\n\r\n" * (count - 1) + \
                   b"GET /static/digits.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        got = harness.raw_exchange(self.server.port, requests)
        self.assertEqual(got.count(b"HTTP/1.1 200 OK"), count)
        self.assertEqual(got.count(b"hello static\n"), count - 1)
        self.assertTrue(got.endswith(b"0123456789"))

    def test_unreadable_requests(self):
        got = harness.raw_exchange(self.server.port, b"NOT HTTP\r\n\r\n")
        self.assertTrue(got.startswith(b"HTTP/1.1 400 Bad Request\r\n"), got)


if __name__ == "__main__":
    harness.main()
