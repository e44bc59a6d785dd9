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

    def test_a_site_without_domains_first_takes_every_request(self):
        for host in ["a.test", "b.test", "c.test"]:
            self.assertEqual(self.site(self.reversed, host), "b", host)


if __name__ == "__main__":
    harness.main()
