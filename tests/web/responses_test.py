#!/usr/bin/env python3
"""What a route script's run becomes (tests/web/site/main.qv): the body
(printed or returned) under the response body limit, the script's
headers, status and redirect with their checks, files sent with
`send_file` (ranges, conditional requests), cookies written back and
removed, the session carried from one request to the next, a script that
fails (the 500 body and the server's standard error), and the calls a
request refuses."""
import http.client
import json
import os
import time
import unittest

import harness
from harness import header

LIMITS = {"QV_WEB_RESPONSE_BODY_LIMIT": "1024"}


def cookies_set(headers):
    return [v for k, v in headers if k == "set-cookie" and not v.startswith("qv.session.id=")]


class Responses(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = harness.Folder()
        harness.copy_site(cls.folder.path)
        harness.write(cls.folder.join("web", "files", "big.bin"), b"b" * 5000)
        harness.write(cls.folder.join("web", "page.qv"), "# TPL\n<p>never</p>\n")
        sites = [{"domains": ["tpl.test"], "entry": "page.qv"}, {}]
        cls.server = harness.WebServer(cls.folder.path, {"sites": sites}, LIMITS)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.folder.remove()

    def get(self, path, headers=None, method="GET"):
        return self.server.request(method, path, headers)

    def test_the_body_is_the_output_or_the_value_returned(self):
        status, headers, body = self.get("/return")
        self.assertEqual((status, body), (200, b"42"))
        self.assertEqual(header(headers, "content-type"), "text/html; charset=utf-8")
        self.assertEqual(header(headers, "server"), "QV")
        self.assertIsNone(header(headers, "x-content-type-options"))
        self.assertEqual(self.get("/nothing")[::2], (200, b""))
        self.assertEqual(self.get("/big?n=1024")[::2], (200, b"x" * 1024))
        status, headers, body = self.get("/big?n=1025")
        self.assertEqual((status, body), (500, b"Web response body size of 1025 bytes exceeds the 1024-byte limit"))
        self.assertEqual(header(headers, "content-type"), "text/plain; charset=utf-8")
        # A HEAD request runs the script; only the body is left out.
        status, headers, body = self.get("/big?n=10", method="HEAD")
        self.assertEqual((status, body, header(headers, "content-length")), (200, b"", "10"))

    def test_status_redirect_and_headers(self):
        self.assertEqual(self.get("/status?code=404")[::2], (404, b"true\n"))
        self.assertEqual(self.get("/status?code=201")[::2], (201, b"true\n"))
        status, _, body = self.get("/status?code=1000")
        self.assertEqual(status, 500)
        self.assertIn(b"HTTP status code `1000` is outside the valid range", body)
        status, headers, body = self.get("/redirect")
        self.assertEqual((status, header(headers, "location"), body), (302, "/next", b"moved"))
        # An interim status is no answer: refused, and the answers after it
        # on the same connection stay in step.
        for code in (100, 101, 103, 199):
            c = harness.RawConnection(self.server.port)
            c.send("GET /status?code=%d HTTP/1.1\r\nHost: a\r\n\r\nGET /page HTTP/1.1\r\nHost: a\r\n\r\n" % code)
            status, _, body = c.response()
            self.assertEqual(status, 500, code)
            self.assertIn(b"HTTP status code `%d` is outside the valid range" % code,
                          body)
            self.assertEqual(c.response()[::2], (200, b"page page"))
            c.close()
        status, headers, body = self.get("/headers")
        self.assertEqual((status, body), (200, b"{}"))
        self.assertEqual([v for k, v in headers if k == "x-a"], ["2"])
        self.assertEqual(header(headers, "x-b"), "b")
        self.assertEqual(header(headers, "content-type"), "application/json")
        self.assertEqual(header(headers, "server"), "mine")
        for route, text in [("bad_header_name", b"Invalid response header `X Y`: invalid HTTP header name"),
                            ("bad_header_value", b"Invalid value for response header `X-V`: failed to parse header value"),
                            ("bad_redirect", b"Invalid redirect URL `/a\nb`: failed to parse header value")]:
            status, headers, body = self.get("/" + route)
            self.assertEqual((status, body, header(headers, "server")), (500, text, "QV"), route)

    def test_send_file(self):
        status, headers, body = self.get("/send")
        self.assertEqual((status, body), (200, b"0123456789abcdefghij"))
        self.assertEqual(header(headers, "content-type"), "text/plain; charset=utf-8")
        self.assertEqual(header(headers, "x-content-type-options"), "nosniff")
        self.assertEqual(header(headers, "content-disposition"), 'inline; filename="data.txt"')
        tag = header(headers, "etag")
        status, headers, body = self.get("/send", {"Range": "bytes=2-5"})
        self.assertEqual((status, body, header(headers, "content-range")), (206, b"2345", "bytes 2-5/20"))
        self.assertEqual(self.get("/send", {"If-None-Match": tag})[0], 304)
        # Larger than the response body limit, and streamed.
        status, headers, body = self.get("/send?name=big.bin")
        self.assertEqual((status, len(body)), (200, 5000))
        self.assertEqual(header(headers, "content-disposition"), 'attachment; filename="big.bin"')
        self.assertEqual(self.get("/send?name=none.txt")[::2], (404, b"QV 404"))
        # Only a regular file is sent; a FIFO with no writer is opened without waiting for one.
        files = self.folder.join("web", "files")
        if not os.path.exists(os.path.join(files, "pipe")):
            os.mkfifo(os.path.join(files, "pipe"))
        os.makedirs(os.path.join(files, "sub"), exist_ok=True)
        for name in ["pipe", "sub"]:
            status, _, body = self.get("/send?name=" + name)
            self.assertEqual(status, 500, name)
            self.assertTrue(body.startswith(b"send_file() cannot send `") and
                            body.endswith(b"/files/%s`: it is not a regular file" % name.encode()), body)
        self.assertEqual(self.get("/send")[::2], (200, b"0123456789abcdefghij"))
        # The file replaces a redirect made before; its status stays.
        status, headers, body = self.get("/send_after_redirect")
        self.assertEqual((status, body, header(headers, "location")), (302, b"0123456789abcdefghij", None))

    def test_cookies_are_written_back(self):
        status, headers, _ = self.get("/page", {"Cookie": "keep=1; drop=2; qv.session=old"})
        self.assertEqual(status, 200)
        self.assertEqual(cookies_set(headers)[0].split("; Expires=")[0], "qv.session=; Path=/")
        self.assertEqual(cookies_set(headers)[1:], ["keep=1", "drop=2"])
        status, headers, body = self.get("/cookies", {"Cookie": "keep=1; drop=2"})
        removal, kept, added = cookies_set(headers)
        self.assertEqual(removal.split("; "), ["drop=", removal.split("; ")[1]])
        expires = removal.split("; Expires=")[1]
        self.assertLess(time.mktime(time.strptime(expires, "%a, %d %b %Y %H:%M:%S GMT")),
                        time.mktime(time.gmtime()) - 86000)
        self.assertEqual((kept, added), ("keep=1", "added=new"))
        # A cookie the script sets must be one a header can carry; one the client
        # sent that cannot be is not sent back.
        status, _, body = self.get("/bad_cookie?name=n&value=a%3B%20b=c")
        self.assertEqual((status, body), (500, b"Invalid value for cookie `n`: a cookie value may hold no space, "
                                                b"double quote, comma, semicolon, backslash or control character"))
        status, _, body = self.get("/bad_cookie?name=a%3Db&value=v")
        self.assertEqual((status, body), (500, b"Invalid cookie name `a=b`: a cookie name must be a token"))
        status, headers, _ = self.get("/page", {"Cookie": "odd=a b; fine=1"})
        self.assertEqual((status, cookies_set(headers)), (200, ["fine=1"]))

    def test_the_session_from_one_request_to_the_next(self):
        c = self.server.connection()
        c.request("GET", "/session_set?v=q")
        r = c.getresponse()
        r.read()
        cookie = [v for k, v in r.getheaders() if k.lower() == "set-cookie" and v.startswith("qv.session.id=")][0]
        c.request("GET", "/session_get", headers={"Cookie": cookie.split(";")[0]})
        # Keys come back sorted.
        self.assertEqual(c.getresponse().read(), b'{"a":"q","b":1}\n')
        c.close()
        # A script that replaces `web` stores a null session.
        _, headers, _ = self.get("/web_replaced")
        cookie = header(headers, "set-cookie").split(";")[0]
        self.assertEqual(self.get("/session_get", {"Cookie": cookie})[2], b"null\n")
        self.assertEqual(self.get("/session_get")[2], b"{}\n")

    def test_a_session_past_what_a_cookie_holds_is_refused_when_answered(self):
        status, headers, body = self.get("/session_big?n=2000")
        self.assertEqual(status, 200, body)
        self.assertLess(len(header(headers, "set-cookie").split(";")[0]), 4096)
        status, headers, body = self.get("/session_big?n=4000")
        self.assertEqual(status, 500)
        self.assertRegex(body.decode(), r"^The session cookie would take 5\d\d\d bytes, more than the 4096 a client "
                                        r"keeps: keep ids and small values in `web.session`, the rest on the server$")

    def test_a_failing_script(self):
        status, headers, body = self.get("/fail")
        self.assertEqual(status, 500)
        self.assertEqual(header(headers, "content-type"), "text/plain; charset=utf-8")
        lines = body.decode().split("\n")
        self.assertEqual(lines[0], "a")
        self.assertRegex(lines[1], r"main\.qv:21:9: VM error \(command @\d+\): Uncaught exception: boom$")
        self.assertEqual(lines[2], '21 |   throw "boom"')
        status, _, body = self.get("/", {"Host": "tpl.test"})
        self.assertEqual((status, body.decode()),
                         (500, self.folder.join("web", "page.qv") + ":1:1: The web entry file must be a regular QV script"))

    def test_what_a_request_refuses(self):
        for what, text in [("pause", "pause() cannot wait for terminal input in the context of a web request"),
                           ("sleep", "sleep() allows up to 30000 milliseconds in a web request context, currently "
                                     "100000 milliseconds"),
                           ("timer", "set_timeout() cannot create a timer in the context of a web request"),
                           ("await", "Task.await() cannot wait for a background task in the context of a web request"),
                           ("process", "process.output() cannot perform blocking or forking process operations in the "
                                       "context of a web request"),
                           ("ffi", "ffi.load() cannot load native dynamic libraries in the web request context")]:
            status, _, body = self.get("/refuse?what=" + what)
            self.assertEqual(status, 500, what)
            self.assertIn(text, body.decode(), what)


if __name__ == "__main__":
    harness.main()
