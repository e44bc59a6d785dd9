#!/usr/bin/env python3
"""Sites chosen by the request's host: the sites are tried in configuration
order, a site with domains only for its domains (case-sensitive, any port),
a site without domains for every host."""
import os
import unittest

import harness


class HostFilters(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = harness.Folder()
        for site in ("a", "b"):
            harness.write(cls.folder.join(site, "static", "who.txt"), site)
        with_domains = {"root": "a", "static": {}, "domains": ["a.test", "b.test:8080"]}
        without = {"root": "b", "static": {}}
        cls.ordered = harness.WebServer(cls.folder.path, {"sites": [with_domains, without]})
        cls.reversed = harness.WebServer(cls.folder.join("b"), {"sites": [{"root": ".", "static": {}}, with_domains]})

    @classmethod
    def tearDownClass(cls):
        cls.ordered.stop()
        cls.reversed.stop()
        cls.folder.remove()

    def site(self, server, host):
        headers = {} if host is None else {"Host": host}
        status, _, body = server.request("GET", "/static/who.txt", headers)
        self.assertEqual(status, 200)
        return body.decode()

    def test_domains_choose_their_site(self):
        port = self.ordered.port
        for host, site in [("a.test", "a"), ("a.test:%d" % port, "a"), ("b.test", "a"), ("b.test:1", "a"),
                           ("A.test", "b"), ("c.test", "b"), ("127.0.0.1:%d" % port, "b"), ("a.test.", "b")]:
            self.assertEqual(self.site(self.ordered, host), site, host)

    def test_a_request_without_host_matches_no_domain(self):
        got = harness.raw_exchange(self.ordered.port, b"GET /static/who.txt HTTP/1.0\r\n\r\n")
        self.assertTrue(got.endswith(b"\r\n\r\nb"), got)

    def test_an_http11_request_needs_one_valid_host(self):
        for head in [b"GET /static/who.txt HTTP/1.1\r\n",
                     b"GET /static/who.txt HTTP/1.1\r\nHost: a.test\r\nHost: c.test\r\n",
                     b"GET /static/who.txt HTTP/1.0\r\nHost: a.test\r\nHost: a.test\r\n",
                     b"GET /static/who.txt HTTP/1.1\r\nHost: a.test/x\r\n",
                     b"GET /static/who.txt HTTP/1.1\r\nHost: a.test:80x\r\n",
                     b"GET /static/who.txt HTTP/1.1\r\nHost: a@b\r\n",
                     b"GET http://a test/static/who.txt HTTP/1.1\r\nHost: a.test\r\n"]:
            # Answered 400, and nothing after it is read as another request.
            got = harness.raw_exchange(self.ordered.port, head + b"\r\nGET /static/who.txt HTTP/1.0\r\n\r\n")
            self.assertTrue(got.startswith(b"HTTP/1.1 400 Bad Request\r\n"), (head, got))
            self.assertEqual(got.count(b"HTTP/1.1"), 1, got)
        # An empty Host names no host; an IPv6 literal is one.
        for host, site in [("", "b"), ("[::1]:%d" % self.ordered.port, "b"), ("[fe80::1%25eth0]", "b"),
                           ("my_host.test", "b")]:
            self.assertEqual(self.site(self.ordered, host), site, host)

    def test_an_absolute_target_names_the_host(self):
        for target, site in [(b"http://a.test/static/who.txt", b"a"), (b"http://u@b.test:8080/static/who.txt", b"a"),
                             (b"http://c.test/static/who.txt", b"b")]:
            got = harness.raw_exchange(self.ordered.port,
                                       b"GET " + target + b" HTTP/1.1\r\nHost: c.test\r\nConnection: close\r\n\r\n")
            self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n") and got.endswith(b"\r\n\r\n" + site), (target, got))

    def test_a_site_without_domains_first_takes_every_request(self):
        for host in ["a.test", "b.test", "c.test"]:
            self.assertEqual(self.site(self.reversed, host), "b", host)


if __name__ == "__main__":
    harness.main()
