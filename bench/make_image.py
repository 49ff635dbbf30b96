#!/usr/bin/env python3
"""Builds a benchmark partition image: FAT32 (mtools), NTFS (ntfs-3g) or exFAT (sector clone).

    make_image.py KIND IMAGE SIZE_MIB USED_MIB FILES [SEED]

The image is first filled with random data (old contents of free space). The volume gets a realistic mix: FILES small and medium files (1 KiB - 4 MiB) in nested folders,
a third of them deleted again to leave holes, then large files (16 - 256 MiB) that fill the holes
and end up fragmented, then more small files, until about USED_MIB MiB are in use. File contents
are random (nothing compresses or dedups). Prints what was written and how fragmented it is.
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

POOL = os.urandom(64 << 20)


def data(rng, size):
    out = bytearray()
    while len(out) < size:
        at = rng.randrange(0, len(POOL) - 4096)
        take = min(size - len(out), len(POOL) - at)
        out += POOL[at:at + take]
    return bytes(out)


def run(*cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)


def small_size(rng):
    # log-uniform 1 KiB .. 64 KiB for most, 64 KiB .. 4 MiB for one in six
    if rng.random() < 5 / 6:
        return int(2 ** rng.uniform(10, 16))
    return int(2 ** rng.uniform(16, 22))


def plan(rng, used_bytes, files):
    """Phases of (action, relative path, size)."""
    dirs = ["dir%03d/sub%02d" % (d, s) for d in range(max(1, files // 400)) for s in range(4)]
    first, later = [], []
    for i in range(files):
        path = "%s/f%06d.dat" % (rng.choice(dirs), i)
        (first if i % 4 else later).append((path, small_size(rng)))
    # Many files on a small volume: scale the small files down so they take at most 60 %.
    total = sum(s for _, s in first) * 2 / 3 + sum(s for _, s in later)
    if total > 0.6 * used_bytes:
        k = 0.6 * used_bytes / total
        first = [(p, max(1, int(s * k))) for p, s in first]
        later = [(p, max(1, int(s * k))) for p, s in later]
    deleted = [p for p, _ in first if rng.random() < 1 / 3]
    gone = set(deleted)
    small_bytes = sum(s for p, s in first if p not in gone) + sum(s for _, s in later)
    large, left, n = [], used_bytes - small_bytes, 0
    while left > (1 << 20):
        size = min(left, rng.choice([16, 32, 64, 128, 256]) << 20)
        large.append(("large/big%03d.bin" % n, size))
        left -= size
        n += 1
    return sorted(set(os.path.dirname(p) for p, _ in first + later + large)), first, deleted, large, later


def write_tree(root, rng, phase):
    for path, size in phase:
        with open(os.path.join(root, path), "wb") as f:
            f.write(data(rng, size))


def fat_fragments(image):
    """Clusters whose successor in the FAT is not the next cluster (chain breaks)."""
    with open(image, "rb") as f:
        boot = f.read(512)
        reserved = struct.unpack_from("<H", boot, 14)[0]
        fat_sectors = struct.unpack_from("<I", boot, 36)[0]
        f.seek(reserved * 512)
        fat = f.read(fat_sectors * 512)
    entries = struct.unpack("<%dI" % (len(fat) // 4), fat)
    breaks = 0
    for c in range(2, len(entries)):
        n = entries[c] & 0x0FFFFFFF
        if 2 <= n < 0x0FFFFFF8 and n != c + 1:
            breaks += 1
    return breaks


def make_fat(image, rng, used_bytes, files, scratch):
    run("mkfs.fat", "-F", "32", "-s", "8", "-n", "BENCH", image)
    dirs, first, deleted, large, later = plan(rng, used_bytes, files)
    image_args = ["-i", image]
    tree = os.path.join(scratch, "tree")

    def copy_phase(phase):
        shutil.rmtree(tree, ignore_errors=True)
        for d in dirs:
            os.makedirs(os.path.join(tree, d), exist_ok=True)
        write_tree(tree, rng, phase)
        for top in sorted(os.listdir(tree)):
            # -s copies recursively; -D o overwrites folders that already exist
            run("mcopy", *image_args, "-s", "-n", "-D", "o", os.path.join(tree, top), "::/")
        shutil.rmtree(tree, ignore_errors=True)

    copy_phase(first)
    for i in range(0, len(deleted), 500):
        run("mdel", *image_args, *["::/" + p for p in deleted[i:i + 500]])
    # Clear the info sector's next-free hint so that new files start at the first hole.
    with open(image, "r+b") as f:
        f.seek(512 + 492)
        f.write(struct.pack("<I", 0xFFFFFFFF))
    copy_phase(large)
    copy_phase(later)
    return len(first) + len(later) - len(deleted) + len(large), len(large), fat_fragments(image)


def make_ntfs(image, rng, used_bytes, files, scratch):
    run("mkntfs", "-F", "-Q", "-L", "BENCH", image)
    mnt = os.path.join(scratch, "mnt")
    os.makedirs(mnt, exist_ok=True)
    run("ntfs-3g", "-o", "big_writes", image, mnt)
    try:
        dirs, first, deleted, large, later = plan(rng, used_bytes, files)
        for d in dirs:
            os.makedirs(os.path.join(mnt, d), exist_ok=True)
        write_tree(mnt, rng, first)
        for p in deleted:
            os.remove(os.path.join(mnt, p))
        write_tree(mnt, rng, large)
        write_tree(mnt, rng, later)
    finally:
        run("umount", mnt)
    runs = 0
    for path, _ in large[:8]:
        out = subprocess.run(["ntfsinfo", "-v", "-F", "/" + path, image], capture_output=True, text=True).stdout
        runs += sum(1 for line in out.splitlines() if line.strip().startswith("0x") and "LCN" not in line)
    return len(first) + len(later) - len(deleted) + len(large), len(large), runs


def make_exfat(image, rng, used_bytes, files, scratch):
    run("mkfs.exfat", "-L", "BENCH", image)
    # A sector clone reads every sector; fill half the data area with data.
    with open(image, "r+b") as f:
        at, left = 32 << 20, used_bytes
        while left > 0:
            chunk = min(left, 16 << 20)
            f.seek(at)
            f.write(data(rng, chunk))
            at += chunk
            left -= chunk
    return 0, 0, 0


def main():
    kind, image, size_mib, used_mib, files = sys.argv[1:6]
    seed = int(sys.argv[6]) if len(sys.argv) > 6 else 14
    rng = random.Random(seed)
    if os.path.exists(image):
        os.remove(image)
    with open(image, "wb") as f:
        # A used disk has old data in its free space, not holes: fill the whole image first, so
        # that reading free space costs what reading data costs.
        for _ in range((int(size_mib) << 20) // len(POOL)):
            f.write(POOL)
        f.truncate(int(size_mib) << 20)
    scratch = tempfile.mkdtemp(prefix="bench-", dir=os.path.dirname(os.path.abspath(image)))
    try:
        make = {"fat32": make_fat, "ntfs": make_ntfs, "exfat": make_exfat}[kind]
        count, large, frag = make(image, rng, int(used_mib) << 20, int(files), scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("image=%s kind=%s size_mib=%s used_mib=%s files=%d large=%d fragments=%d" %
          (image, kind, size_mib, used_mib, count, large, frag))


if __name__ == "__main__":
    main()
