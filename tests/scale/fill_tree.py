#!/usr/bin/env python3
"""Fills a mounted volume (or any folder) with a large tree of small files for the scale runs.

    fill_tree.py ROOT FILES [BIG_DIR_ENTRIES] [SEED] [small]

FILES files go into nested folders (top/mid/leaf, about 500 files per leaf folder); one folder
"big" holds BIG_DIR_ENTRIES of them directly (a directory with a large index). Sizes: nine in
ten files are 0-900 bytes (kept inside their MFT record on NTFS), the rest 1-64 KiB. Contents
are derived from the path, so a tree can be checked against its copy by content. With "small"
every file is 0-900 bytes (a volume of records, little data). Prints one line with the counts.
"""
import hashlib
import os
import random
import sys


def content(path, size):
    seed = hashlib.sha1(path.encode()).digest()
    return (seed * (size // len(seed) + 1))[:size]


def main():
    root = sys.argv[1]
    files = int(sys.argv[2])
    big = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 19)
    big = min(big, files)
    small_only = len(sys.argv) > 5 and sys.argv[5] == "small"
    written = 0
    total_bytes = 0
    dirs = 0

    def put(rel):
        nonlocal written, total_bytes
        small = small_only or rng.random() < 0.9
        size = rng.randrange(0, 900) if small else rng.randrange(1024, 65536)
        with open(os.path.join(root, rel), "wb") as f:
            f.write(content(rel, size))
        written += 1
        total_bytes += size

    if big:
        os.makedirs(os.path.join(root, "big"), exist_ok=True)
        dirs += 1
        for i in range(big):
            put("big/entry%06d.txt" % i)
    rest = files - big
    per_leaf = 500
    leaf = 0
    while rest > 0:
        rel_dir = "t%03d/m%02d/l%02d" % (leaf // 100, (leaf // 10) % 10, leaf % 10)
        os.makedirs(os.path.join(root, rel_dir), exist_ok=True)
        dirs += 1
        n = min(per_leaf, rest)
        for i in range(n):
            put("%s/f%04d.dat" % (rel_dir, i))
        rest -= n
        leaf += 1
    print("files=%d dirs=%d bytes=%d" % (written, dirs, total_bytes))


if __name__ == "__main__":
    main()
