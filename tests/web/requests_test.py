#!/usr/bin/env python3
"""What a site's route script sees of a request (tests/web/site/main.qv
prints it): the `web` fields for each method, url-encoded and multipart
forms from curl, bodies it does not read, every request limit at and past
its edge with its status and text, and a kept-alive connection that
carries a request whose body nobody read and then another request."""
import json
import os
import socket
import unittest

import harness
from harness import curl, header

LIMITS = {"QV_WEB_REQUEST_BODY_LIMIT": "4096", "QV_WEB_UPLOAD_FILE_LIMIT": "2048",
          "QV_WEB_HEADER_COUNT_LIMIT": "20", "QV_WEB_HEADER_BYTES_LIMIT": "2048"}


class Requests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = harness.Folder()
        harness.copy_site(cls.folder.path)
        cls.uploads = cls.folder.join("uploads")
        cls.server = harness.WebServer(cls.folder.path, {"sites": [{"upload": {"temp": "uploads/"}}]}, LIMITS)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.folder.remove()

    def dump(self, method="GET", query="", headers=None, body=None):
        status, _, data = self.server.request(method, "/dump?uploads=%s&%s" % (self.uploads, query), headers, body)
        self.assertEqual(status, 200, data)
        return json.loads(data)

    def raw(self, data):
        """The responses to raw request bytes on one connection, and whether it was closed after them."""
        c = harness.RawConnection(self.server.port)
        try:
            c.send(data)
            answers = []
            while True:
                r = c.response()
                if r is None:
                    return answers, True
                answers.append(r)
                if header(r[1], "connection") == "close":
                    return answers, c.closed()
                if len(answers) == data.count(b"HTTP/1.1\r\n"):
                    return answers, False
        finally:
            c.close()

    def test_the_web_object_for_each_method(self):
        cookies = "k=v; qv.session=old; qv.session.id=forged; z=last"
        for method in ("GET", "POST", "PUT", "DELETE"):
            web = self.dump(method, "a=1&b=x+y%21&a=2", {"X-Custom": "one", "Cookie": cookies})
            self.assertEqual(web["method"], method)
            self.assertEqual(web["url"], "dump")
            self.assertEqual(list(web["get"].items()), [("uploads", self.uploads), ("a", "2"), ("b", "x y!")])
            self.assertEqual(web["post"], {})
            self.assertEqual(list(web["cookie"].items()), [("k", "v"), ("z", "last")])
            self.assertEqual(web["session"], {})
            self.assertEqual(web["keys"], ["url", "get", "post", "method", "server", "files", "cookie", "session",
                                           "header", "status_code", "redirect", "send_file"])
            server = web["server"]
            self.assertEqual(web["server_keys"], ["method", "version", "scheme", "headers", "local_addr",
                                                  "remote_addr", "ip", "port"])
            self.assertEqual((server["method"], server["version"], server["scheme"]), (method, "HTTP/1.1", "http"))
            self.assertEqual(server["headers"]["x-custom"], "one")
            self.assertEqual(server["local_addr"], "socket://127.0.0.1:%d" % self.server.port)
            self.assertEqual(server["remote_addr"], "socket://127.0.0.1:%d" % server["port"])
            self.assertEqual(server["ip"], "127.0.0.1")

    def test_an_urlencoded_form(self):
        body = b"tag=a&one=%C3%A9+x&tag=b"
        for method in ("POST", "PUT"):
            web = self.dump(method, headers={"Content-Type": "application/x-www-form-urlencoded"}, body=body)
            self.assertEqual(web["post"], {"tag": ["a", "b"], "one": "\u00e9 x"})
        # In mixed case with parameters, as curl sends it.
        out, status = curl("-d", "q=1&q=2", "-H", "Content-Type: Application/X-WWW-Form-Urlencoded; charset=utf-8",
                           self.server.url("/dump?uploads=x"))
        self.assertEqual((status, json.loads(out)["post"]), (0, {"q": ["1", "2"]}))

    def test_multipart_uploads_from_curl(self):
        avatar = self.folder.join("avatar.png")
        harness.write(avatar, b"PNG," * 257)
        empty = self.folder.join("empty.txt")
        harness.write(empty, b"")
        before = set(os.listdir(self.uploads)) if os.path.isdir(self.uploads) else set()
        out, status = curl("-F", "avatar=@%s;type=image/png" % avatar, "-F", "tag=a", "-F", "tag=b",
                           "-F", "note=\u00e9t\u00e9", "-F", "blank=@%s" % empty,
                           self.server.url("/dump?uploads=%s" % self.uploads))
        self.assertEqual(status, 0, out)
        web = json.loads(out)
        self.assertEqual(web["post"], {"tag": ["a", "b"], "note": "\u00e9t\u00e9"})
        self.assertEqual(list(web["files"]), ["avatar", "blank"])
        (one,) = web["files"]["avatar"]
        self.assertEqual((one["filename"], one["size"], one["type"], one["name"], one["in_uploads"]),
                         ("avatar.png", 1028, "image/png", "avatar", True))
        self.assertEqual(one["content"], "PNG," * 257)
        self.assertEqual(web["files"]["blank"][0]["size"], 0)
        # The copies stay in the upload folder under the received files' names; those are gone.
        saved = set(os.listdir(self.uploads)) - before
        self.assertEqual(len(saved), 2)
        for name in saved:
            self.assertTrue(name.startswith("qv-upload-"), name)
            self.assertFalse(os.path.exists(os.path.join("/tmp", name)))

    def test_upload_limit_at_and_past_its_edge(self):
        def upload(size, filename):
            boundary = "b0undary"
            body = ("--%s\r\nContent-Disposition: form-data; name=\"f\"%s\r\n\r\n" %
                    (boundary, "; filename=\"%s\"" % filename if filename is not None else "; filename=\"\"")).encode()
            body += b"x" * size + ("\r\n--%s--\r\n" % boundary).encode()
            return self.server.request("POST", "/dump", {"Content-Type": "multipart/form-data; boundary=" + boundary},
                                       body)
        status, _, data = upload(2048, "f.bin")
        self.assertEqual(status, 200, data)
        self.assertEqual(json.loads(data)["files"]["f"][0]["size"], 2048)
        self.assertEqual(upload(2049, "f.bin")[::2],
                         (413, b"Web upload file `f.bin` has a size of 2049 bytes, exceeding the 2048-byte limit"))
        self.assertEqual(upload(3000, None)[::2],
                         (413, b"Web upload file `upload` has a size of 3000 bytes, exceeding the 2048-byte limit"))

    def test_bodies_that_are_not_forms_are_not_read(self):
        for content_type in ("application/json", "text/plain", None):
            headers = {"Content-Type": content_type} if content_type else {}
            web = self.dump("POST", headers=headers, body=b'{"a": 1}')
            self.assertEqual((web["post"], web["files"]), ({}, {}))
        status, _, data = self.server.request("POST", "/dump", {"Content-Type": "multipart/form-data"}, b"x")
        self.assertEqual(status, 413)
        self.assertEqual(data, b"Web request body parsing failed or exceeded the 4096-byte limit: "
                               b"the Content-Type names no boundary")

    def test_header_limits(self):
        def get(headers):
            status, _, data = self.server.request("GET", "/page", headers)
            return status, data
        # http.client adds Host: 20 lines in all pass.
        self.assertEqual(get({"X-%d" % i: "v" for i in range(19)}), (200, b"page page"))
        self.assertEqual(get({"X-%d" % i: "v" for i in range(20)}),
                         (413, b"Web request header count of 21 exceeds the limit of 20"))
        host = len("host") + len("127.0.0.1:%d" % self.server.port)
        self.assertEqual(get({"X": "v" * (2048 - host - 1)}), (200, b"page page"))
        self.assertEqual(get({"X": "v" * (2048 - host)}),
                         (413, b"Web request headers have a total size of 2049 bytes, exceeding the 2048-byte limit"))
        # The count is checked first.
        self.assertEqual(get({"X-%d" % i: "v" * 200 for i in range(20)}),
                         (413, b"Web request header count of 21 exceeds the limit of 20"))

    def test_content_length(self):
        def send(length, body=b"", content_type="text/plain"):
            return self.raw(b"POST /page HTTP/1.1\r\nHost: x\r\nContent-Type: " + content_type.encode() +
                            b"\r\nContent-Length: " + length + b"\r\n\r\n" + body)
        (answer,), closed = send(b" 12 ", b"123456789012")
        self.assertEqual((answer[0], answer[2], closed), (200, b"page page", False))
        (answer,), closed = send(b"12x", b"123456789012")
        self.assertEqual((answer[0], answer[2], closed),
                         (413, b"Web request Content-Length `12x` is not a valid integer", True))
        (answer,), closed = send(b"4096", b"x" * 4096)
        self.assertEqual((answer[0], closed), (200, False))
        # Refused before the body is sent.
        (answer,), closed = send(b"4097")
        self.assertEqual((answer[0], answer[2], closed),
                         (413, b"Web request body size of 4097 bytes exceeds the 4096-byte limit", True))
        # Without a length (chunked), a form past the limit fails as it is read.
        chunked = b"POST /dump HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" \
                  b"Content-Type: application/x-www-form-urlencoded\r\n\r\n"
        for _ in range(5):
            chunked += b"3e8\r\n" + b"a" * 1000 + b"\r\n"
        chunked += b"0\r\n\r\n"
        (answer,), closed = self.raw(chunked)
        self.assertEqual((answer[0], answer[2], closed),
                         (413, b"Web request body parsing failed or exceeded the 4096-byte limit: "
                               b"the body is larger than the limit", True))

    def test_paths_and_header_values(self):
        c = harness.RawConnection(self.server.port)
        c.send(b"GET / HTTP/1.1\r\nHost: x\r\n\r\nGET //x/y?a=1 HTTP/1.1\r\nHost: x\r\nX-Bytes: caf\xc3\xa9\r\n\r\n")
        self.assertEqual(c.response()[2], b"page ")
        self.assertEqual(c.response()[2], b"page x/y")
        c.close()
        web = self.dump(headers={"X-Bytes": "caf\u00e9".encode().decode("latin-1"), "X-Ok": "fine\tvalue"})
        self.assertEqual((web["server"]["headers"]["x-bytes"], web["server"]["headers"]["x-ok"]), ("", "fine\tvalue"))

    def test_an_unread_body_never_becomes_the_next_request(self):
        smuggled = b"GET /evil HTTP/1.1\r\nHost: x\r\n\r\n"
        plain = (b"POST /first HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" %
                 len(smuggled)) + smuggled + b"GET /second HTTP/1.1\r\nHost: x\r\n\r\n"
        chunked = (b"POST /first HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n" % len(smuggled) +
                   smuggled + b"\r\n0\r\n\r\nGET /second HTTP/1.1\r\nHost: x\r\n\r\n")
        for data in (plain, chunked):
            c = harness.RawConnection(self.server.port)
            c.send(data)
            self.assertEqual(c.response()[2], b"page first")
            self.assertEqual(c.response()[2], b"page second")
            c.close()
        # A body past the limit is not drained: the connection ends after the answer.
        (answer,), closed = self.raw(b"POST /first HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                     b"1400\r\n" + b"x" * 5120 + b"\r\n0\r\n\r\nGET /second HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual((answer[2], closed), (b"page first", True))

    def test_expect_100_continue(self):
        c = harness.RawConnection(self.server.port)
        # A form is read: the client is told to go on first.
        c.send(b"POST /dump HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               b"Expect: 100-continue\r\nContent-Length: 3\r\n\r\n")
        self.assertEqual(c.response()[0], 100)
        c.send(b"a=1")
        status, _, body = c.response()
        self.assertEqual((status, json.loads(body)["post"]), (200, {"a": "1"}))
        # A body nobody reads is never asked for, and the connection ends.
        c.send(b"POST /page HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nExpect: 100-continue\r\n"
               b"Content-Length: 3\r\n\r\n")
        status, headers, body = c.response()
        self.assertEqual((status, body, header(headers, "connection")), (200, b"page page", "close"))
        self.assertTrue(c.closed())
        c.close()

    def test_a_deep_recursion_reports_its_depth(self):
        status, _, body = self.server.request("GET", "/deep")
        self.assertEqual(status, 500)
        self.assertIn(b"call depth exceeds 10000 nested calls", body)


if __name__ == "__main__":
    harness.main()
