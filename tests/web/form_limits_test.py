#!/usr/bin/env python3
"""Forms as a hostile client sends them: very many field names (read off
the network thread, and at most QV_WEB_FORM_FIELD_LIMIT values), very many
file parts (at most QV_WEB_UPLOAD_COUNT_LIMIT), and an upload under way when
the server is ended by a signal (its received file goes with the process).
Other clients are served meanwhile."""
import glob
import json
import os
import signal
import socket
import threading
import time
import unittest

import harness

BOUNDARY = "b0undary"
MULTIPART = {"Content-Type": "multipart/form-data; boundary=" + BOUNDARY}
FORM = {"Content-Type": "application/x-www-form-urlencoded"}
ROUTE = ('let names = web.post.keys()\n'
         'println(json({count: names.len(), first: names.len() > 0 ? names[0] : null,\n'
         '              last: names.len() > 0 ? names[names.len() - 1] : null, files: web.files.keys()}))\n')


def file_parts(count, name="f"):
    body = b""
    for i in range(count):
        body += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%d.txt\"\r\n\r\n%d\r\n" %
                 (BOUNDARY, name, i, i)).encode()
    return body + ("--%s--\r\n" % BOUNDARY).encode()


def many_names(count):
    return "&".join("n%d=%d" % (i, i) for i in range(count)).encode()


class FormLimits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = harness.Folder()
        harness.write(cls.folder.join("web", "static", "a.txt"), "a")
        harness.write(cls.folder.join("web", "main.qv"), ROUTE)
        cls.temp = cls.folder.join("tmp")
        os.makedirs(cls.temp)
        cls.uploads = cls.folder.join("uploads")
        cls.server = harness.WebServer(cls.folder.path, {"sites": [{"static": {}, "upload": {"temp": "../uploads/"}}]},
                                       {"QV_WEB_REQUEST_BODY_LIMIT": "16777216", "QV_IO_WORKERS": "1",
                                        "TMPDIR": cls.temp})

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.folder.remove()

    def post(self, body, headers):
        return self.server.request("POST", "/form", headers, body)

    def served(self):
        return self.server.request("GET", "/static/a.txt")[::2] == (200, b"a")

    def uploaded(self):
        return sorted(os.listdir(self.uploads)) if os.path.isdir(self.uploads) else []

    def test_many_field_names_up_to_the_limit(self):
        status, _, body = self.post(many_names(5000), FORM)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body), {"count": 5000, "first": "n0", "last": "n4999", "files": []})
        for make, headers in [(many_names, FORM), (lambda n: b"".join(
                ("--%s\r\nContent-Disposition: form-data; name=\"n%d\"\r\n\r\n%d\r\n" % (BOUNDARY, i, i)).encode()
                for i in range(n)) + ("--%s--\r\n" % BOUNDARY).encode(), MULTIPART)]:
            self.assertEqual(self.post(make(160000), headers)[::2],
                             (413, b"Web request form has more than 5000 fields (QV_WEB_FORM_FIELD_LIMIT)"))

    def test_a_large_form_leaves_the_network_thread_free(self):
        # One network thread: while its 160,000 names are read, static files still come.
        answers = []
        big = threading.Thread(target=lambda: answers.append(self.post(many_names(160000), FORM)[0]))
        big.start()
        try:
            time.sleep(0.2)
            for _ in range(5):
                self.assertTrue(self.served())
        finally:
            big.join(harness.WAIT_S * 3)
        self.assertEqual(answers, [413])

    def test_file_parts_up_to_the_limit(self):
        status, _, body = self.post(file_parts(100), MULTIPART)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["files"], ["f"])
        before = self.uploaded()
        self.assertEqual(self.post(file_parts(20000), MULTIPART)[::2],
                         (413, b"Web upload of more than 100 files in one request (QV_WEB_UPLOAD_COUNT_LIMIT)"))
        self.assertEqual(self.uploaded(), before)
        # The files received before the limit go with the request, once it has let go of them.
        deadline = time.monotonic() + harness.WAIT_S
        while glob.glob(os.path.join(self.temp, "qv-uploads-*", "*")):
            self.assertLess(time.monotonic(), deadline, "received files stay")
            time.sleep(0.05)
        self.assertTrue(self.served())


class UploadAtExit(unittest.TestCase):
    def test_a_signal_during_an_upload_removes_its_received_file(self):
        for sig, status in [(signal.SIGTERM, 143), (signal.SIGINT, 130)]:
            with self.subTest(signal=sig):
                folder = harness.Folder()
                self.addCleanup(folder.remove)
                temp = folder.join("tmp")
                os.makedirs(temp)
                harness.write(folder.join("web", "main.qv"), ROUTE)
                server = harness.WebServer(folder.path, {"sites": [{}]}, {"TMPDIR": temp})
                with socket.create_connection(("127.0.0.1", server.port), timeout=harness.WAIT_S) as s:
                    head = ("--%s\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n" %
                            BOUNDARY).encode() + b"x" * 100000
                    s.sendall(b"POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" +
                              BOUNDARY.encode() + b"\r\nContent-Length: 1000000\r\n\r\n" + head)
                    deadline = time.monotonic() + harness.WAIT_S
                    while not glob.glob(os.path.join(temp, "qv-uploads-*", "qv-upload-*")):
                        self.assertLess(time.monotonic(), deadline, "no received file")
                        time.sleep(0.05)
                    server.proc.send_signal(sig)
                    _, _, code = server.finish()
                server.stop()
                self.assertEqual(code, status)
                self.assertEqual(os.listdir(temp), [])


if __name__ == "__main__":
    harness.main()
