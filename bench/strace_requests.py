#!/usr/bin/env python3
"""Turns an strace log of a clone tool into the request list of bench/replay_requests.

    strace_requests.py --source IMAGE --target IMAGE LOG > LIST

LOG is written by  strace -f -y -s 0 -o LOG -e trace=%s TOOL ...
(-y prints each descriptor's file, so the source and target are told apart by their paths).
Reads and writes of the two images become "R|W source|target OFFSET BYTES" lines in the order the
tool made them (the bytes it got back, not the bytes it asked for); the position of plain
read/write calls is followed through open, lseek and the calls themselves. Everything else is left
out. The list starts with the two disks' sizes.
The tools read and write through the system's page cache, whose read-ahead and write-back hand
the disk a run of small calls that continue each other as larger requests: a read or write that
continues the previous request of its disk (same kind) is joined to it, up to --join bytes
(default 1 MiB, the engine's piece size), even when calls on the other disk came in between.
"""
import argparse
import os
import re
import sys

CALLS = "openat,open,close,read,write,pread64,pwrite64,readv,writev,preadv,pwritev,lseek,_llseek"
__doc__ = __doc__ % CALLS

LINE = re.compile(r'^(?:\[pid\s+(\d+)\]\s+|(\d+)\s+)?(.*)$')
CALL = re.compile(r'^(\w+)\((.*)\)\s+=\s+(-?\d+)(?:<([^>]*)>)?')
FD = re.compile(r'^(\d+)<([^>]*)>')


def split_args(text):
    # With -s 0 no string argument carries a comma; descriptor paths with ", " are not supported.
    return [a.strip() for a in text.split(", ")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--target", required=True)
    ap.add_argument("--join", type=int, default=1 << 20,
                    help="join a request to the previous one of its disk when it continues it, up to this size")
    ap.add_argument("log")
    a = ap.parse_args()
    names = {os.path.realpath(a.source): "source", os.path.realpath(a.target): "target"}
    out = sys.stdout
    out.write("disk source %d\n" % os.path.getsize(a.source))
    out.write("disk target %d\n" % max(os.path.getsize(a.target), os.path.getsize(a.source)))
    pos = {}          # (pid group, fd) -> position
    pending = {}      # pid -> unfinished text
    counts = {"source": 0, "target": 0}
    requests = []     # [kind, offset, bytes, disk]
    latest = {}       # disk -> index of its latest request
    for raw in open(a.log, errors="replace"):
        m = LINE.match(raw.rstrip("\n"))
        pid = m.group(1) or m.group(2) or "0"
        text = m.group(3)
        if text.endswith("<unfinished ...>"):
            pending[pid] = text[:-len("<unfinished ...>")]
            continue
        r = re.match(r'^<\.\.\. (\w+) resumed>\s?(.*)$', text)
        if r:
            text = pending.pop(pid, r.group(1) + "(") + r.group(2)
        c = CALL.match(text)
        if not c:
            continue
        name, args, ret = c.group(1), split_args(c.group(2)), int(c.group(3))
        if name in ("openat", "open"):
            if ret >= 0 and c.group(4):
                pos[(c.group(4), ret)] = 0
            continue
        if not args:
            continue
        f = FD.match(args[0])
        if not f:
            continue
        fd, path = int(f.group(1)), os.path.realpath(f.group(2))
        key = (f.group(2), fd)
        disk = names.get(path)
        if name == "close":
            pos.pop(key, None)
            continue
        if ret < 0:
            continue
        if name in ("lseek", "_llseek"):
            pos[key] = ret if name == "lseek" else int(re.search(r"\[(\d+)\]", args[2]).group(1))
            continue
        if name in ("pread64", "pwrite64", "preadv", "pwritev"):
            offset = int(args[-1] if name in ("pread64", "pwrite64") else args[-1])
        else:
            offset = pos.get(key, 0)
            pos[key] = offset + ret
        if disk is None or ret == 0:
            continue
        kind = "R" if name in ("read", "pread64", "readv", "preadv") else "W"
        last = latest.get(disk)
        if (last is not None and requests[last][0] == kind and requests[last][1] + requests[last][2] == offset
                and requests[last][2] + ret <= a.join):
            requests[last][2] += ret
        else:
            latest[disk] = len(requests)
            requests.append([kind, offset, ret, disk])
        counts[disk] += 1
    for kind, offset, size, disk in requests:
        out.write("%s %s %d %d\n" % (kind, disk, offset, size))
    if not counts["source"]:
        sys.stderr.write("strace_requests: no request on %s in %s\n" % (a.source, a.log))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
