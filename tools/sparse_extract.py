#!/usr/bin/env python3
"""Copies BYTES bytes from SOURCE at OFFSET into a new sparse file DEST, reading only the data
extents of SOURCE (SEEK_DATA/SEEK_HOLE), so a mostly empty terabyte image costs its data only.
   sparse_extract.py SOURCE OFFSET BYTES DEST"""
import os
import sys

CHUNK = 8 << 20


def extract(src_path, offset, length, dst_path):
    end = offset + length
    with open(src_path, 'rb') as src, open(dst_path, 'wb') as dst:
        dst.truncate(length)
        fd = src.fileno()
        pos = offset
        while pos < end:
            try:
                data = os.lseek(fd, pos, os.SEEK_DATA)
            except OSError:  # no data past pos
                break
            if data >= end:
                break
            try:
                hole = min(os.lseek(fd, data, os.SEEK_HOLE), end)
            except OSError:
                hole = end
            src.seek(data)
            while data < hole:
                block = src.read(min(CHUNK, hole - data))
                if not block:
                    break
                if block.count(0) != len(block):
                    dst.seek(data - offset)
                    dst.write(block)
                data += len(block)
            pos = hole


if __name__ == '__main__':
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    extract(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
