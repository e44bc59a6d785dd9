"""HTTP/2 frames written and read by hand, for the clients that misbehave on
purpose (Python's standard library speaks no HTTP/2). Header blocks are
HPACK literals without indexing and without Huffman coding, which every
decoder must take; what the server sends back is read as frames, and only
the few fields the tests look at are decoded."""
import socket
import struct
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
NO_ERROR, PROTOCOL_ERROR, REFUSED_STREAM, CANCEL, ENHANCE_YOUR_CALM = 0x0, 0x1, 0x7, 0x8, 0xB
MAX_CONCURRENT_STREAMS, MAX_HEADER_LIST_SIZE = 0x3, 0x6


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def _integer(value, prefix_bits):
    most = (1 << prefix_bits) - 1
    if value < most:
        return bytes([value])
    out = [most]
    value -= most
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def literal(name, value):
    """One header line as a literal without indexing, with a new name."""
    name, value = (x.encode() if isinstance(x, str) else x for x in (name, value))
    return b"\x00" + _integer(len(name), 7) + name + _integer(len(value), 7) + value


def request_block(path, method="GET", authority="localhost", scheme="http", headers=()):
    block = literal(":method", method) + literal(":scheme", scheme) + literal(":path", path)
    block += literal(":authority", authority)
    for name, value in headers:
        block += literal(name, value)
    return block


def settings_of(payload):
    return {struct.unpack(">H", payload[i:i + 2])[0]: struct.unpack(">I", payload[i + 2:i + 6])[0]
            for i in range(0, len(payload), 6)}


def status_of(block):
    """The :status of a response header block: an indexed static entry, or
    a literal value (short statuses are sent without Huffman coding)."""
    static = {0x88: 200, 0x89: 204, 0x8A: 206, 0x8B: 304, 0x8C: 400, 0x8D: 404, 0x8E: 500}
    if block[0] in static:
        return static[block[0]]
    if block[0] & 0x0F == 8 and block[1] & 0x80 == 0:  # a literal with the name of :status
        return int(block[2:2 + block[1]])
    raise ValueError("cannot read the status of %r" % block[:8])


class Frame:
    def __init__(self, kind, flags, stream, payload):
        self.kind, self.flags, self.stream, self.payload = kind, flags, stream, payload

    def error_code(self):
        """The error code of RST_STREAM or GOAWAY."""
        offset = 4 if self.kind == GOAWAY else 0
        return struct.unpack(">I", self.payload[offset:offset + 4])[0]

    def __repr__(self):
        return "Frame(%d, %#x, %d, %d bytes)" % (self.kind, self.flags, self.stream, len(self.payload))


class Client:
    """A raw HTTP/2 connection in clear (prior knowledge)."""

    def __init__(self, port, timeout=10, preface=True):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""
        self.closed = False
        self.timed_out = False
        if preface:
            self.send(PREFACE + frame(SETTINGS, 0, 0))

    def send(self, data):
        self.sock.sendall(data)

    def request(self, stream, path, end_stream=True, **kw):
        self.send(frame(HEADERS, END_HEADERS | (END_STREAM if end_stream else 0), stream, request_block(path, **kw)))

    def next_frame(self, deadline):
        """The next frame, or None when the server closed the connection (or
        the deadline passed: `timed_out`)."""
        while len(self.buffer) < 9 or len(self.buffer) < 9 + int.from_bytes(self.buffer[:3], "big"):
            left = deadline - time.monotonic()
            if left <= 0:
                self.timed_out = True
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(262144)
            except socket.timeout:
                self.timed_out = True
                return None
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                self.closed = True
                return None
            self.buffer += chunk
        length = int.from_bytes(self.buffer[:3], "big")
        head, payload = self.buffer[:9], self.buffer[9:9 + length]
        self.buffer = self.buffer[9 + length:]
        f = Frame(head[3], head[4], struct.unpack(">I", head[5:9])[0] & 0x7FFFFFFF, payload)
        if f.kind == SETTINGS and not f.flags & ACK:
            try:
                self.send(frame(SETTINGS, ACK, 0))
            except OSError:  # the server may have closed already
                pass
        return f

    def frames_until(self, done, timeout=10):
        """Frames read until `done(frames)` holds or the connection ends."""
        deadline = time.monotonic() + timeout
        frames = []
        while not done(frames):
            f = self.next_frame(deadline)
            if f is None:
                break
            frames.append(f)
        return frames

    def read_to_end(self, timeout=10):
        return self.frames_until(lambda frames: False, timeout)

    def close(self):
        self.sock.close()


def answered(frames, stream):
    """The status of `stream` once its HEADERS came (None before)."""
    for f in frames:
        if f.kind == HEADERS and f.stream == stream:
            return status_of(f.payload)
    return None
