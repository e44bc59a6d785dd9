#!/usr/bin/env python3
"""Writes a ZIP archive described by a JSON file, including archives no
well-behaved writer makes: names with any bytes, encryption flags, declared
sizes that lie, links, bzip2 entries, duplicate names, cut directories.

    make_zip.py SPEC.json OUT.zip

SPEC: {"entries": [ENTRY...], "cut_central_directory": N}
ENTRY: {"name": TEXT | "name_hex": HEX, "data": TEXT | "data_hex": HEX |
        "zeros": COUNT, "method": "stored" | "deflate" | "bzip2",
        "unix_mode": MODE, "flags_or": BITS, "declared_size": SIZE}
"""
import json
import struct
import sys
import warnings
import zipfile

LOCAL = b"PK\x03\x04"
CENTRAL = b"PK\x01\x02"
METHODS = {"stored": zipfile.ZIP_STORED, "deflate": zipfile.ZIP_DEFLATED, "bzip2": zipfile.ZIP_BZIP2}


def central_offsets(image):
    """Offsets of the central-directory headers, in order."""
    end = image.rfind(b"PK\x05\x06")
    count = struct.unpack_from("<H", image, end + 10)[0]
    at = struct.unpack_from("<I", image, end + 16)[0]
    offsets = []
    for _ in range(count):
        assert image[at:at + 4] == CENTRAL
        offsets.append(at)
        name, extra, comment = struct.unpack_from("<HHH", image, at + 28)
        at += 46 + name + extra + comment
    return offsets


def main():
    spec = json.load(open(sys.argv[1]))
    entries = spec["entries"]
    placeholders = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # duplicate names are the point of some archives
        with zipfile.ZipFile(sys.argv[2], "w") as archive:
            for i, entry in enumerate(entries):
                if "name_hex" in entry:
                    raw = bytes.fromhex(entry["name_hex"])
                    # A stand-in of the same length, swapped for the real bytes below.
                    name = "x" * len(raw)
                    placeholders.append((i, raw))
                else:
                    name = entry["name"]
                info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
                info.compress_type = METHODS[entry.get("method", "deflate")]
                info.external_attr = entry.get("unix_mode", 0o100644) << 16
                info.create_system = 3
                with archive.open(info, "w") as out:
                    if "zeros" in entry:
                        left = entry["zeros"]
                        block = bytes(1 << 20)
                        while left > 0:
                            out.write(block[:min(left, len(block))])
                            left -= len(block)
                    elif "data_hex" in entry:
                        out.write(bytes.fromhex(entry["data_hex"]))
                    else:
                        out.write(entry.get("data", "").encode())
    image = bytearray(open(sys.argv[2], "rb").read())
    centrals = central_offsets(image)
    for i, raw in placeholders:
        local = struct.unpack_from("<I", image, centrals[i] + 42)[0]
        image[local + 30:local + 30 + len(raw)] = raw
        image[centrals[i] + 46:centrals[i] + 46 + len(raw)] = raw
    for entry, central in zip(entries, centrals):
        local = struct.unpack_from("<I", image, central + 42)[0]
        if "flags_or" in entry:
            for at in (local + 6, central + 8):
                struct.pack_into("<H", image, at, struct.unpack_from("<H", image, at)[0] | entry["flags_or"])
        if "declared_size" in entry:
            struct.pack_into("<I", image, local + 22, entry["declared_size"])
            struct.pack_into("<I", image, central + 24, entry["declared_size"])
    cut = spec.get("cut_central_directory", 0)
    if cut:
        end = image.rfind(b"PK\x05\x06")
        image = image[:end - cut] + image[end:]
    open(sys.argv[2], "wb").write(bytes(image))


if __name__ == "__main__":
    main()
