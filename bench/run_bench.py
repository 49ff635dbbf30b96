#!/usr/bin/env python3
"""Times the engine's partition clone against dd, partclone and ntfsclone and writes a report.

    run_bench.py --bench BIN --work DIR --out REPORT.md [--runs 5] [--size 4096] [--quick]

Images and targets live in DIR (a tmpfs by default, see tools/bench.sh); one image at a time is
kept there. Every run gets a fresh sparse target file of the partition's size. The tools run in
alternating order within each round; the report gives the median of the rounds and the peak
resident memory (/usr/bin/time -v) of each tool.
"""
import argparse
import os
import platform
import re
import statistics
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def sh(cmd):
    return subprocess.run(cmd, shell=True, capture_output=True, text=True).stdout.strip()


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = args.work
        os.makedirs(self.work, exist_ok=True)
        self.target = os.path.join(self.work, "target.img")
        self.timefile = os.path.join(self.work, "time.txt")
        self.log = os.path.join(self.work, "partclone.log")
        self.with_before = False

    def make_image(self, kind, size, used, files, name):
        image = os.path.join(self.work, name + ".img")
        t0 = time.perf_counter()
        out = subprocess.run([sys.executable, os.path.join(HERE, "make_image.py"), kind, image, str(size),
                              str(used), str(files)], check=True, capture_output=True, text=True).stdout
        info = dict(kv.split("=", 1) for kv in out.split("\n")[-2].split() if "=" in kv)
        info["build_seconds"] = time.perf_counter() - t0
        print("  built %s in %.0f s: %s" % (name, info["build_seconds"], out.strip().splitlines()[-1]), flush=True)
        return image, info

    def commands(self, kind, image):
        t = self.target
        cmds = {"ours": [self.args.bench, image, t],
                "dd": ["dd", "if=" + image, "of=" + t, "bs=1M", "status=none"]}
        if self.args.before and self.with_before:
            cmds["before"] = [self.args.before, image, t]
        if kind == "ntfs":
            cmds["partclone"] = ["partclone.ntfs", "-q", "-b", "-s", image, "-O", t, "-L", self.log]
            cmds["ntfsclone"] = ["ntfsclone", "-q", "--overwrite", t, image]
        elif kind == "fat32":
            cmds["partclone"] = ["partclone.fat32", "-q", "-b", "-s", image, "-O", t, "-L", self.log]
        return cmds

    def fresh_target(self, size_bytes, tool):
        if os.path.exists(self.target):
            os.remove(self.target)
        if tool != "dd":  # dd creates its own output
            with open(self.target, "wb") as f:
                f.truncate(size_bytes)

    def run_one(self, cmd):
        t0 = time.perf_counter()
        p = subprocess.run(["/usr/bin/time", "-v", "-o", self.timefile] + cmd, capture_output=True, text=True)
        wall = time.perf_counter() - t0
        if p.returncode != 0:
            raise RuntimeError("%s failed (%d): %s %s" % (cmd[0], p.returncode, p.stdout, p.stderr))
        text = open(self.timefile).read()
        rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
        cpu = sum(float(re.search(r"%s time \(seconds\): ([\d.]+)" % k, text).group(1)) for k in ("User", "System"))
        return wall, rss, cpu, p.stdout

    def check_target(self, kind):
        if kind == "fat32":
            return subprocess.run(["fsck.fat", "-n", self.target], capture_output=True).returncode == 0
        if kind == "ntfs":
            p = subprocess.run(["ntfsfix", "-n", self.target], capture_output=True, text=True)
            return p.returncode == 0
        return True

    def case(self, kind, size, used, files, name, tools=None, runs=None):
        runs = runs or self.args.runs
        image, info = self.make_image(kind, size, used, files, name)
        size_bytes = os.path.getsize(image)
        cmds = self.commands(kind, image)
        names = [n for n in cmds if tools is None or n in tools]
        times = {n: [] for n in names}
        rss = {n: [] for n in names}
        cpu = {n: [] for n in names}
        ok = None
        for r in range(runs):
            order = names[r % len(names):] + names[:r % len(names)]
            for n in order:
                self.fresh_target(size_bytes, n)
                wall, peak, used_cpu, out = self.run_one(cmds[n])
                times[n].append(wall)
                cpu[n].append(used_cpu)
                rss[n].append(peak)
                if n == "ours" and ok is None:
                    ok = self.check_target(kind)
                    info["ours_line"] = out.strip()
        info["target_clean"] = ok
        info["used_bytes"] = self.used_bytes(kind, image, size_bytes)
        if kind == "ntfs":
            info["mft_bytes"] = mft_bytes(image)
        os.remove(image)
        if os.path.exists(self.target):
            os.remove(self.target)
        result = {"kind": kind, "size_mib": size, "name": name, "info": info, "runs": runs,
                  "median": {n: statistics.median(v) for n, v in times.items()},
                  "cpu": {n: statistics.median(v) for n, v in cpu.items()},
                  "times": times, "cpu_times": cpu, "rss_kib": {n: max(v) for n, v in rss.items()}}
        print("  " + "  ".join("%s %.3f s (cpu %.3f) %d MiB" % (n, result["median"][n], result["cpu"][n],
                                                               result["rss_kib"][n] // 1024)
                               for n in names), flush=True)
        return result

    def used_bytes(self, kind, image, size_bytes):
        if kind == "exfat":
            return size_bytes  # a sector clone reads and writes every sector
        if kind == "fat32":
            return fat_used_bytes(image)
        out = sh("ntfsinfo -m '%s'" % image)
        csize = int(re.search(r"Cluster Size: (\d+)", out).group(1))
        total = int(re.search(r"Volume Size in Clusters: (\d+)", out).group(1))
        free = int(re.search(r"Free Clusters: (\d+)", out).group(1))
        return (total - free) * csize


def fat_used_bytes(image):
    with open(image, "rb") as f:
        b = f.read(512)
        bps, spc, reserved, fats = struct.unpack_from("<HBHB", b, 11)
        fat_sectors = struct.unpack_from("<I", b, 36)[0]
        f.seek(reserved * bps)
        fat = f.read(fat_sectors * bps)
    entries = struct.unpack("<%dI" % (len(fat) // 4), fat)
    total = struct.unpack_from("<I", b, 32)[0]
    clusters = (total - reserved - fats * fat_sectors) // spc
    used = sum(1 for e in entries[2:clusters + 2] if e & 0x0FFFFFFF)
    return (reserved + fats * fat_sectors) * bps + used * spc * bps


def mft_bytes(image):
    """Data size of $MFT (record 0)."""
    with open(image, "rb") as f:
        b = f.read(512)
        bps, spc = struct.unpack_from("<HB", b, 11)
        mft_lcn = struct.unpack_from("<Q", b, 48)[0]
        f.seek(mft_lcn * bps * spc)
        rec = f.read(1024)
    at = struct.unpack_from("<H", rec, 20)[0]
    while at + 16 <= len(rec):
        atype, length = struct.unpack_from("<II", rec, at)
        if atype == 0xFFFFFFFF or length == 0:
            break
        if atype == 0x80 and rec[at + 8]:
            return struct.unpack_from("<Q", rec, at + 48)[0]
        at += length
    return 0


def machine():
    cpu = sh("lscpu | sed -n 's/^Model name: *//p'") or platform.processor()
    mem = sh("free -g | awk '/^Mem:/{print $2}'")
    fs = sh("df -T '%s' | awk 'NR==2{print $2}'" % ARGS.work)
    cxx = sh("c++ --version | head -1")
    return {"cpu": cpu, "cores": os.cpu_count(), "mem_gib": mem, "kernel": platform.release(), "fs": fs,
            "cxx": cxx, "partclone": sh("partclone.ntfs -v 2>&1 | head -1"),
            "ntfsclone": sh("ntfsclone --version 2>&1 | head -1"), "dd": sh("dd --version | head -1"),
            "load": sh("cat /proc/loadavg")}


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--json", default=None)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--size", type=int, default=4096)
    ap.add_argument("--quick", action="store_true", help="main cases only")
    ap.add_argument("--label", default="")
    ap.add_argument("--before", default=None, help="an earlier replikon_bench, timed beside ours in the main cases")
    ARGS = ap.parse_args()
    b = Bench(ARGS)
    size = ARGS.size
    results = {"machine": machine(), "label": ARGS.label, "main": [], "size": [], "fixed": [], "files": []}
    print("main cases (%d MiB, half used)" % size, flush=True)
    b.with_before = True
    for kind, files in (("ntfs", 8000), ("fat32", 8000), ("exfat", 0)):
        results["main"].append(b.case(kind, size, size // 2, files, kind + "-main"))
    b.with_before = False
    if not ARGS.quick:
        tools = {"ours", "partclone", "ntfsclone"}
        print("growth with partition size, half used", flush=True)
        for kind in ("ntfs", "fat32"):
            for s in (1024, 2048):
                results["size"].append(b.case(kind, s, s // 2, 8000 * s // size, "%s-half-%d" % (kind, s), tools))
        print("growth with partition size, 512 MiB used", flush=True)
        for kind in ("ntfs", "fat32"):
            for s in (1024, 2048, 4096):
                results["fixed"].append(b.case(kind, s, 512, 2000, "%s-fixed-%d" % (kind, s), tools))
        print("growth with file count, 512 MiB used of 2048 MiB", flush=True)
        for kind in ("ntfs", "fat32"):
            for n in (1000, 10000, 40000):
                results["files"].append(b.case(kind, 2048, 512, n, "%s-files-%d" % (kind, n), tools))
    if ARGS.json:
        import json
        with open(ARGS.json, "w") as f:
            json.dump(results, f, indent=1)
    sys.path.insert(0, HERE)
    import report
    report.write(results, ARGS.out)


if __name__ == "__main__":
    main()
