#!/usr/bin/env python3
"""Writes a deterministic project folder for the package benchmarks: FILES
files of SIZE bytes each, half text (words from a fixed list) and half
random bytes, all from a fixed seed, with an app.json that packs them.

    make_project.py FOLDER FILES SIZE
"""
import json
import os
import random
import sys

WORDS = ("alpha beta gamma delta window page script resource package folder value "
         "render event message bridge native command option layout style").split()


def main():
    folder, files, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(20261218)
    os.makedirs(os.path.join(folder, "files"), exist_ok=True)
    with open(os.path.join(folder, "app.json"), "w") as f:
        json.dump({"app": {"name": "Bench"}, "resources": ["files/**"]}, f)
    for i in range(files):
        sub = os.path.join(folder, "files", "d%02d" % (i % 40))
        os.makedirs(sub, exist_ok=True)
        if i % 2 == 0:
            text = []
            length = 0
            while length < size:
                word = rng.choice(WORDS)
                text.append(word)
                length += len(word) + 1
            data = " ".join(text).encode()[:size]
            name = "f%05d.txt" % i
        else:
            data = rng.randbytes(size)
            name = "f%05d.bin" % i
        with open(os.path.join(sub, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
