#!/usr/bin/env python3
"""The web service as a script holds it: the WebServer value, its close,
a port already in use, and the header read time limit that cuts off a
client sending its request slowly."""
import socket
import time
import unittest

import harness


class Service(unittest.TestCase):
    def setUp(self):
        self.folder = harness.Folder()
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            p.stop()
        self.folder.remove()

    def run_script(self, script, env=None):
        p = harness.Qv(self.folder.path, script, env, name="script%d.qv" % len(self.procs))
        self.procs.append(p)
        return p

    def test_the_server_value_and_its_close(self):
        p = self.run_script('let s = net.listen({type: "web", bind: "127.0.0.1:0", sites: [{}]})\n'
                            'println(type(s) + " " + s.type + " " + s.addr)\n'
                            'println(s.close())\n'
                            'println(QV.stats().net.web_services)\n')
        out, err, status = p.finish()
        banner, value, closed, services = out.splitlines()
        port = harness.BANNER.match(banner).group(3)
        self.assertEqual(banner, "Web service: http://127.0.0.1:" + port)
        self.assertEqual(value, "WebServer web 127.0.0.1:" + port)
        self.assertEqual((closed, services, err, status), ("true", "0", "", 0))
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", int(port)), timeout=harness.WAIT_S).close()

    def test_a_port_in_use(self):
        first = harness.WebServer(self.folder.path, {"sites": [{}]})
        self.procs.append(first)
        second = self.run_script('net.listen({type: "web", bind: "127.0.0.1:%d", sites: [{}]})\n' % first.port)
        out, err, status = second.finish()
        self.assertIn("Port %d is already in use; close the program using it" % first.port, out)
        self.assertEqual(status, 1)
        # The first one still serves.
        self.assertEqual(first.request("GET", "/static/x")[0], 500)

    def test_a_slow_header_is_cut_off(self):
        server = harness.WebServer(self.folder.path, {"sites": [{"static": {}}]}, {"QV_WEB_HEADER_TIMEOUT_MS": "300"})
        self.procs.append(server)
        harness.write(self.folder.join("web", "static", "a.txt"), "a")
        slow = socket.create_connection(("127.0.0.1", server.port), timeout=harness.WAIT_S)
        idle = socket.create_connection(("127.0.0.1", server.port), timeout=harness.WAIT_S)
        started = time.monotonic()
        slow.sendall(b"GET /static/a.txt HTTP/1.1\r\nHost: x\r\n")
        # Others are served meanwhile.
        self.assertEqual(server.request("GET", "/static/a.txt")[2], b"a")
        self.assertEqual(slow.recv(100), b"")
        self.assertEqual(idle.recv(100), b"")
        self.assertLess(time.monotonic() - started, 3)
        slow.close()
        idle.close()
        # A request that takes less than the limit is answered.
        c = server.connection()
        c.request("GET", "/static/a.txt")
        self.assertEqual(c.getresponse().read(), b"a")
        time.sleep(0.1)
        c.request("GET", "/static/a.txt")
        self.assertEqual(c.getresponse().read(), b"a")
        c.close()


if __name__ == "__main__":
    harness.main()
