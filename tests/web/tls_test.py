#!/usr/bin/env python3
"""HTTPS with a certificate made by `openssl req` for the test: the banner,
the application protocol ALPN settles on ("h2" first), static files over TLS with curl
and Python's ssl module, and the session cookie's Secure attribute."""
import socket
import ssl
import subprocess
import unittest

import harness
from harness import curl, header


def make_certificate(folder):
    cert, key = folder.join("cert.pem"), folder.join("key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=harness.WAIT_S)
    return cert, key


class Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = harness.Folder()
        cls.cert, key = make_certificate(cls.folder)
        harness.write(cls.folder.join("web", "static", "hello.txt"), "hello over tls\n")
        harness.write(cls.folder.join("web", "static", "big.bin"), b"x" * 300000)
        site = {"domains": ["localhost"], "static": {}, "ssl": {"cert": "cert.pem", "key": "key.pem"}}
        cls.server = harness.WebServer(cls.folder.path, {"sites": [site, {"static": {}}]})

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.folder.remove()

    def context(self, protocols):
        c = ssl.create_default_context(cafile=self.cert)
        c.set_alpn_protocols(protocols)
        return c

    def handshake(self, protocols):
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=harness.WAIT_S) as raw:
            with self.context(protocols).wrap_socket(raw, server_hostname="localhost") as s:
                return s.selected_alpn_protocol()

    def test_banner_names_https_and_the_first_sites_first_domain(self):
        self.assertEqual((self.server.scheme, self.server.host), ("https", "localhost"))

    def test_alpn_prefers_h2_then_http_1_1(self):
        self.assertEqual(self.handshake(["h2", "http/1.1"]), "h2")
        self.assertEqual(self.handshake(["http/1.1", "h2"]), "h2")
        self.assertEqual(self.handshake(["http/1.1"]), "http/1.1")
        self.assertEqual(self.handshake(["h2"]), "h2")
        self.assertIsNone(self.handshake(["spdy/3"]))

    def test_static_files_and_the_secure_cookie(self):
        import http.client
        c = http.client.HTTPSConnection("localhost", self.server.port, timeout=harness.WAIT_S,
                                        context=self.context(["http/1.1"]))
        c.request("GET", "/static/hello.txt")
        r = c.getresponse()
        self.assertEqual((r.status, r.read()), (200, b"hello over tls\n"))
        cookie = r.getheader("Set-Cookie")
        self.assertTrue(cookie.endswith("; HttpOnly; SameSite=Lax; Secure"), cookie)
        c.request("GET", "/static/big.bin")  # sent in chunks, on the same connection
        self.assertEqual(c.getresponse().read(), b"x" * 300000)
        c.close()
        out, status = curl("--cacert", self.cert, "--resolve", "localhost:%d:127.0.0.1" % self.server.port,
                           "https://localhost:%d/static/hello.txt" % self.server.port)
        self.assertEqual((out, status), (b"hello over tls\n", 0))

    def test_plain_http_on_the_tls_port_is_refused(self):
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=harness.WAIT_S) as s:
            s.sendall(b"GET /static/hello.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
            self.assertNotIn(b"hello over tls", s.recv(65536))


if __name__ == "__main__":
    harness.main()
