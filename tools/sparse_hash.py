#!/usr/bin/env python3
"""Prints a SHA-256 of an image's contents that reads only its data extents (SEEK_DATA/SEEK_HOLE):
every 4 KiB block (at its absolute offset) that is not all zeros is hashed with its offset, so two
images with the same bytes have the same hash whatever their holes, and a terabyte image with little
data costs its data only.
   sparse_hash.py IMAGE"""
import hashlib
import os
import sys

BLOCK = 4096
CHUNK = 8 << 20
ZERO = bytes(BLOCK)


def sparse_hash(path):
    h = hashlib.sha256()
    with open(path, 'rb') as f:
        fd = f.fileno()
        size = os.fstat(fd).st_size
        h.update(size.to_bytes(8, 'little'))
        pos = 0
        while pos < size:
            try:
                data = os.lseek(fd, pos, os.SEEK_DATA)
            except OSError:
                break
            hole = os.lseek(fd, data, os.SEEK_HOLE)
            at = data - data % BLOCK
            while at < hole:
                f.seek(at)
                chunk = f.read(min(CHUNK, hole - at + (-(hole - at)) % BLOCK))
                if not chunk:
                    break
                if chunk.count(0) != len(chunk):
                    for i in range(0, len(chunk), BLOCK):
                        piece = chunk[i:i + BLOCK]
                        if piece != ZERO[:len(piece)]:
                            h.update((at + i).to_bytes(8, 'little'))
                            h.update(piece)
                at += len(chunk)
            pos = max(hole, at)
    return h.hexdigest()


if __name__ == '__main__':
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    print(sparse_hash(sys.argv[1]))
