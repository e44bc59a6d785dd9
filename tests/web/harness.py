"""What the web server tests share: a qv process serving a site script, on
127.0.0.1 and a port the system chose (read back from its banner), and
small clients. Every wait is bounded.

A test file runs as `python3 <file> <qv binary> [unittest arguments]`.
"""
import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

# A test command that starts these tests in the background (a shell without
# job control) hands them SIGINT ignored, which the servers they start would
# keep, as a program started with nohup does; catching it here gives them the
# default a terminal gives.
signal.signal(signal.SIGINT, signal.default_int_handler)

WAIT_S = 10
BANNER = re.compile(r"^Web service: (https?)://(.+):(\d+)$")
QV = None


def main():
    global QV
    if len(sys.argv) < 2:
        sys.exit("usage: %s <qv binary> [unittest arguments]" % sys.argv[0])
    QV = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=1)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Folder:
    """A temporary folder for sites, scripts and certificates."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="qv_web_")

    def join(self, *parts):
        return os.path.join(self.path, *parts)

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


class Qv:
    """A qv process running `script` in `folder`."""

    def __init__(self, folder, script, env=None, name="serve.qv"):
        write(os.path.join(folder, name), script)
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("QV_")}
        full_env.update(NO_COLOR="1")
        full_env.update(env or {})
        self.proc = subprocess.Popen([QV, name], cwd=folder, env=full_env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def line(self, timeout=WAIT_S):
        """The next line of standard output ("" at its end)."""
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            raise AssertionError("qv wrote no line within %s s" % timeout)
        return self.proc.stdout.readline().decode().rstrip("\n")

    def finish(self, timeout=WAIT_S):
        """Standard output and error and the exit status, once it has ended."""
        out, err = self.proc.communicate(timeout=timeout)
        return out.decode(), err.decode(), self.proc.returncode

    def stop(self):
        """Ends the process; a sanitizer's report on its standard error fails the test."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(WAIT_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        err = self.proc.stderr.read().decode(errors="replace") if not self.proc.stderr.closed else ""
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()
        if "Sanitizer" in err:
            raise AssertionError("qv reported:\n" + err)


class WebServer(Qv):
    """A qv process serving `net.listen` with `config` (a dict, written as a
    QV literal); `scheme`, `host` and `port` come from its banner."""

    def __init__(self, folder, config, env=None):
        config = dict(config)
        config.setdefault("type", "web")
        config.setdefault("bind", "127.0.0.1:0")
        super().__init__(folder, "let server = net.listen(%s)\n" % json.dumps(config), env)
        banner = self.line()
        m = BANNER.match(banner)
        if not m:
            self.stop()
            raise AssertionError("no banner, got %r" % banner)
        self.scheme, self.host, self.port = m.group(1), m.group(2), int(m.group(3))

    def connection(self, timeout=WAIT_S):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, headers=None, body=None):
        """(status, headers as a list of (lower-case name, value), body bytes) of one request."""
        c = self.connection()
        try:
            c.putrequest(method, path, skip_host="host" in {k.lower() for k in (headers or {})},
                         skip_accept_encoding=True)
            for k, v in (headers or {}).items():
                c.putheader(k, v)
            if body is not None:
                c.putheader("Content-Length", str(len(body)))
            c.endheaders(body)
            r = c.getresponse()
            data = r.read()
            return r.status, [(k.lower(), v) for k, v in r.getheaders()], data
        finally:
            c.close()

    def url(self, path):
        return "%s://127.0.0.1:%d%s" % (self.scheme, self.port, path)


def header(headers, name, default=None):
    for k, v in headers:
        if k == name:
            return v
    return default


def curl(*args, timeout=WAIT_S):
    """curl's output (headers with -i) and exit status."""
    r = subprocess.run(["curl", "-sS", "--max-time", str(timeout)] + list(args), capture_output=True,
                       timeout=timeout + 5)
    return r.stdout, r.returncode


def raw_exchange(port, data, timeout=WAIT_S):
    """What the server sends back to `data` until it closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return got
            got += chunk


def copy_site(folder, name="site"):
    """The route scripts of tests/web/<name> as the site folder `web` of `folder`."""
    shutil.copytree(os.path.join(os.path.dirname(os.path.abspath(__file__)), name), os.path.join(folder, "web"),
                    dirs_exist_ok=True)


class RawConnection:
    """A socket to the server that writes bytes as given and reads responses one by one."""

    def __init__(self, port, timeout=WAIT_S):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.reader = self.sock.makefile("rb")

    def send(self, data):
        self.sock.sendall(data.encode() if isinstance(data, str) else data)

    def response(self, head_only=False):
        """(status, headers as (lower-case name, value) pairs, body) of the next response; None at the end."""
        line = self.reader.readline()
        if not line:
            return None
        status = int(line.split()[1])
        headers = []
        while True:
            line = self.reader.readline().decode("latin-1").rstrip("\r\n")
            if not line:
                break
            name, _, value = line.partition(":")
            headers.append((name.lower(), value.strip()))
        length = int(header(headers, "content-length", "0"))
        body = b"" if head_only or status < 200 else self.reader.read(length)
        return status, headers, body

    def closed(self):
        """Whether the server ends the connection (nothing more arrives)."""
        try:
            return self.reader.read(1) == b""
        except (ConnectionResetError, socket.timeout):
            return False

    def close(self):
        self.reader.close()
        self.sock.close()
