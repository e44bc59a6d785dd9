#!/usr/bin/env python3
"""Draws the desktop engine's default application icon: a rounded tile with a
window on it, at the ten sizes a desktop asks for, each stored as PNG in one
ICO file (src/app/state/default_icon.ico). Run it again only to change the art."""
import struct
import sys
import zlib
from pathlib import Path

SIZES = [16, 20, 24, 32, 40, 48, 64, 96, 128, 256]
SAMPLES = 4  # per axis, for smooth edges


def inside_rounded(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def colour_at(u, v):
    """The colour (r, g, b, a) at the point (u, v) of the unit square."""
    if not inside_rounded(u, v, 0.03, 0.03, 0.97, 0.97, 0.22):
        return (0, 0, 0, 0)
    t = (u + v) / 2
    tile = (int(40 + 40 * t), int(110 - 50 * t), int(220 - 10 * t), 255)
    # The window: a white frame with a title bar and a content pane.
    if inside_rounded(u, v, 0.20, 0.25, 0.80, 0.75, 0.06):
        if v < 0.36:
            return (255, 255, 255, 255)
        if inside_rounded(u, v, 0.25, 0.40, 0.75, 0.70, 0.03):
            # A play mark in the pane: the running application.
            if u > 0.43 and abs(v - 0.55) < (u - 0.43) * -0.75 + 0.12:
                return (255, 255, 255, 255)
            return (tile[0] // 2 + 20, tile[1] // 2 + 20, tile[2] // 2 + 60, 255)
        return (255, 255, 255, 255)
    return tile


def draw(size):
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour_at((x + (sx + 0.5) / SAMPLES) / size, (y + (sy + 0.5) / SAMPLES) / size)
                    for k in range(3):
                        acc[k] += c[k] * c[3]
                    acc[3] += c[3]
            n = SAMPLES * SAMPLES
            a = acc[3] / n
            if acc[3]:
                row += bytes(int(acc[k] / acc[3]) for k in range(3))
            else:
                row += b"\0\0\0"
            row.append(int(a))
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "src/app/state/default_icon.ico"
    images = [png(s, draw(s)) for s in SIZES]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(SIZES, images):
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out.write_bytes(directory + b"".join(images))
    print(f"{out}: {offset} bytes")


if __name__ == "__main__":
    main()
