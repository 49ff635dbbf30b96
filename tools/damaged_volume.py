#!/usr/bin/env python3
"""Makes a disk image with one partition that holds a small volume damaged in one way.

  damaged_volume.py KIND IMAGE [--extra-mib N] [--clean]

The volume is made and filled with the real tools (mkfs.fat and mtools, or mkntfs and ntfscp),
then one structure is patched:
  fat-chain-loop   a file's cluster chain leads back to its own first cluster (FAT16)
  fat-short-chain  a file's cluster chain ends after one cluster (FAT12)
  fat-dot-entry    a subdirectory whose "." entry carries the name ".." (FAT16)
  fat-bad-name     a long name whose entries break their sequence (FAT16)
  fat-dir-loop     a directory entry that points back to its grandparent (FAT32)
  ntfs-mft         an NTFS volume whose first MFT record is not a file record (nor its mirror's)
With --clean the same volume is left undamaged. The partition starts at sector 2048 (512-byte
sectors); the disk ends --extra-mib MiB after it (default 1). Prints "start sectors" of the
partition.
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

KINDS = ("fat-chain-loop", "fat-short-chain", "fat-dot-entry", "fat-bad-name", "fat-dir-loop", "ntfs-mft")
START = 2048


def run(*args, **kw):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", LC_ALL="C.UTF-8")
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, **kw)


def data(size, seed):
    x = (seed * 2654435761 + 12345) & 0xFFFFFFFF
    out = bytearray(size)
    for i in range(size):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


class Fat:
    """The few structures of a FAT volume image that the patches need."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            b = f.read(512)
        self.bps = struct.unpack_from("<H", b, 11)[0]
        self.spc = b[13]
        self.reserved = struct.unpack_from("<H", b, 14)[0]
        self.fats = b[16]
        self.root_entries = struct.unpack_from("<H", b, 17)[0]
        fat16 = struct.unpack_from("<H", b, 22)[0]
        self.fat_sectors = fat16 or struct.unpack_from("<I", b, 36)[0]
        total = struct.unpack_from("<H", b, 19)[0] or struct.unpack_from("<I", b, 32)[0]
        self.root_cluster = 0 if self.root_entries else struct.unpack_from("<I", b, 44)[0]
        root_sectors = (self.root_entries * 32 + self.bps - 1) // self.bps
        self.root_sector = self.reserved + self.fats * self.fat_sectors
        self.data_sector = self.root_sector + root_sectors
        clusters = (total - self.data_sector) // self.spc
        self.width = 32 if self.root_cluster else (12 if clusters < 4085 else 16)

    def read(self, offset, size):
        with open(self.path, "rb") as f:
            f.seek(offset)
            return f.read(size)

    def write(self, offset, raw):
        with open(self.path, "r+b") as f:
            f.seek(offset)
            f.write(raw)

    def entry(self, n):
        fat = self.reserved * self.bps
        if self.width == 12:
            v = struct.unpack("<H", self.read(fat + n * 3 // 2, 2))[0]
            return v >> 4 if n & 1 else v & 0xFFF
        if self.width == 16:
            return struct.unpack("<H", self.read(fat + n * 2, 2))[0]
        return struct.unpack("<I", self.read(fat + n * 4, 4))[0] & 0x0FFFFFFF

    def set_entry(self, n, value):
        for copy in range(self.fats):
            fat = (self.reserved + copy * self.fat_sectors) * self.bps
            if self.width == 12:
                at = fat + n * 3 // 2
                v = struct.unpack("<H", self.read(at, 2))[0]
                v = (v & 0x000F) | (value << 4) if n & 1 else (v & 0xF000) | value
                self.write(at, struct.pack("<H", v))
            elif self.width == 16:
                self.write(fat + n * 2, struct.pack("<H", value))
            else:
                old = struct.unpack("<I", self.read(fat + n * 4, 4))[0]
                self.write(fat + n * 4, struct.pack("<I", (old & 0xF0000000) | value))

    def end_of_chain(self):
        return {12: 0xFFF, 16: 0xFFFF, 32: 0x0FFFFFFF}[self.width]

    def cluster_offset(self, c):
        return (self.data_sector + (c - 2) * self.spc) * self.bps

    def directory(self, cluster):
        """(byte offset, 32-byte entry) of every entry of a directory (cluster 0: the root)."""
        if cluster == 0 and not self.root_cluster:
            base = self.root_sector * self.bps
            raw = self.read(base, self.root_entries * 32)
            return [(base + i, raw[i:i + 32]) for i in range(0, len(raw), 32)]
        out = []
        c = cluster or self.root_cluster
        size = self.spc * self.bps
        while 2 <= c < 0x0FFFFFF0 and len(out) < 65536:
            base = self.cluster_offset(c)
            raw = self.read(base, size)
            out += [(base + i, raw[i:i + 32]) for i in range(0, size, 32)]
            c = self.entry(c)
            if c >= self.end_of_chain() - 7:
                break
        return out

    def find(self, cluster, short):
        for i, (at, e) in enumerate(self.directory(cluster)):
            if e[:11] == short.encode():
                start = struct.unpack_from("<H", e, 26)[0] | (struct.unpack_from("<H", e, 20)[0] << 16 if self.width == 32 else 0)
                return i, at, start
        raise SystemExit("damaged_volume: entry %r not found" % short)


def make_fat(kind, part, clean):
    fat_type, mib = {"fat-short-chain": (12, 4), "fat-dir-loop": (32, 40)}.get(kind, (16, 8))
    with open(part, "wb") as f:
        f.truncate(mib << 20)
    spc = {12: 4, 16: 2, 32: 1}[fat_type]
    run("mkfs.fat", "-F", str(fat_type), "-s", str(spc), "-n", "DAMAGED", part)
    with tempfile.TemporaryDirectory() as tree:
        for d in ("A", "A/B", "A/B/C"):
            os.makedirs(os.path.join(tree, d))
        files = {"BIG.DAT": 40000, "A/ONE.TXT": 3000, "A/B/TWO.BIN": 9000, "A/B/C/THREE.BIN": 700,
                 "A long file name.txt": 5000}
        for i, (name, size) in enumerate(sorted(files.items())):
            with open(os.path.join(tree, name), "wb") as f:
                f.write(data(size, i + 1))
        names = sorted(os.listdir(tree))
        run("mcopy", "-s", "-i", part, *[os.path.join(tree, n) for n in names], "::")
    v = Fat(part)
    if clean:
        pass
    elif kind in ("fat-chain-loop", "fat-short-chain"):
        _, _, first = v.find(0, "BIG     DAT")
        second = v.entry(first)
        if kind == "fat-chain-loop":
            v.set_entry(second, first)  # the second cluster leads back to the first
        else:
            v.set_entry(first, v.end_of_chain())  # the chain ends after one cluster
    elif kind == "fat-dot-entry":
        _, _, a = v.find(0, "A          ")
        at, e = v.directory(a)[0]
        assert e[:8] == b".       "
        v.write(at, b"..      ")
    elif kind == "fat-bad-name":
        i, _, _ = v.find(0, "ALONGF~1TXT")
        at, e = v.directory(0)[i - 1]
        assert e[11] == 0x0F and e[0] == 0x01
        v.write(at, b"\x05")  # sequence 1 becomes 5
    elif kind == "fat-dir-loop":
        _, _, a = v.find(0, "A          ")
        _, _, b = v.find(a, "B          ")
        i, at, _ = v.find(b, "C          ")
        v.write(at + 20, struct.pack("<H", a >> 16))
        v.write(at + 26, struct.pack("<H", a & 0xFFFF))
    return 0x0C if fat_type == 32 else (0x06 if fat_type == 16 else 0x01)


def make_ntfs(part, clean):
    with open(part, "wb") as f:
        f.truncate(8 << 20)
    run("mkntfs", "-q", "-F", "-f", "-s", "512", "-c", "4096", "-L", "DAMAGED", part)
    with tempfile.TemporaryDirectory() as tree:
        for i, (name, size) in enumerate((("one.bin", 30000), ("two.txt", 2000))):
            path = os.path.join(tree, name)
            with open(path, "wb") as f:
                f.write(data(size, 10 + i))
            run("ntfscp", "-f", part, path, name)
    with open(part, "r+b") as f:
        b = f.read(512)
        spc = b[13]
        cluster = struct.unpack_from("<H", b, 11)[0] * (spc if spc <= 0x80 else 1 << (256 - spc))
        # Record 0 is no longer a file record, neither in the MFT nor in its mirror.
        for at in (struct.unpack_from("<Q", b, 48)[0] * cluster, struct.unpack_from("<Q", b, 56)[0] * cluster):
            f.seek(at)
            assert f.read(4) == b"FILE"
            if not clean:
                f.seek(at)
                f.write(b"BAAD")
    return 0x07


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=KINDS)
    ap.add_argument("image")
    ap.add_argument("--extra-mib", type=int, default=1)
    ap.add_argument("--clean", action="store_true")
    a = ap.parse_args()
    part = a.image + ".part"
    ptype = make_ntfs(part, a.clean) if a.kind == "ntfs-mft" else make_fat(a.kind, part, a.clean)
    sectors = os.path.getsize(part) // 512
    with open(a.image, "wb") as f:
        f.truncate((START + sectors) * 512 + (a.extra_mib << 20))
    subprocess.run(["sfdisk", "-q", a.image], input=("label: dos\nlabel-id: 0x5eed0031\n%d,%d,%x\n" %
                                                     (START, sectors, ptype)).encode(),
                   check=True, stdout=subprocess.DEVNULL)
    run("dd", "if=" + part, "of=" + a.image, "bs=1M", "seek=%d" % (START * 512), "oflag=seek_bytes",
        "conv=notrunc,sparse", "status=none")
    os.remove(part)
    print(START, sectors)
    return 0


if __name__ == "__main__":
    sys.exit(main())
