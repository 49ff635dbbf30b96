#!/usr/bin/env python3
"""Modelled clone times on the disks users bring: our engine and the peers through one disk model.

    run_timing.py --bench BIN --replay BIN --work DIR --out REPORT.md [--images NAME=KIND:PATH ...]
                  [--no-200k] [--json FILE] [--label TEXT]
    run_timing.py --bench - --replay - --work - --out REPORT.md --from-json FILE   (the section again)

For each image: our engine (bench/replikon_bench --timing SRC-TGT, host copy and --in-dock) runs on
the simulator with the dock's disks timed; partclone, ntfsclone and dd run once under strace,
their request streams (bench/strace_requests.py) are replayed through the same model by
bench/replay_requests, one request at a time; the ascending floor comes from partclone's source
reads (every used block: replay_requests --floor). CPU and peak memory: one plain run of each
tool (/usr/bin/time -v). The section between "<!-- timing -->" and "<!-- /timing -->" of the
report is replaced.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
COMBOS = ("hdd-ssd", "hdd-hdd", "ssd-ssd")
TITLE = {"hdd-ssd": "HDD → SSD", "hdd-hdd": "HDD → HDD", "ssd-ssd": "SSD → SSD"}


def fields(line):
    return dict(kv.split("=", 1) for kv in line.split() if "=" in kv)


def fresh(path, size):
    if os.path.exists(path):
        os.remove(path)
    with open(path, "wb") as f:
        f.truncate(size)


def timed(cmd, timefile):
    p = subprocess.run(["/usr/bin/time", "-v", "-o", timefile] + cmd, capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError("%s failed (%d): %s %s" % (cmd[0], p.returncode, p.stdout[-500:], p.stderr[-500:]))
    t = open(timefile).read()
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", t).group(1))
    cpu = sum(float(re.search(r"%s time \(seconds\): ([\d.]+)" % k, t).group(1)) for k in ("User", "System"))
    return p.stdout, cpu, rss


def peer_commands(kind, image, target, log):
    cmds = {}
    # dd reads and writes every byte, ntfsclone onto a device writes every cluster, free ones too
    # (one 4 KiB request each): both only on images up to 64 GiB.
    small = os.path.getsize(image) <= (64 << 30)
    if kind == "ntfs":
        cmds["partclone"] = ["partclone.ntfs", "-q", "-b", "-s", image, "-O", target, "-L", log]
        if small:
            cmds["ntfsclone"] = ["ntfsclone", "-q", "--overwrite", target, image]
    else:
        cmds["partclone"] = ["partclone.fat32", "-q", "-b", "-s", image, "-O", target, "-L", log]
    if small:
        cmds["dd"] = ["dd", "if=" + image, "of=" + target, "bs=1M", "conv=notrunc", "status=none"]
    return cmds


def mft_bytes(image):
    sys.path.insert(0, HERE)
    import run_bench
    return run_bench.mft_bytes(image)


def case(a, name, kind, image):
    work = a.work
    size = os.path.getsize(image)
    target = os.path.join(work, "timing-target.img")
    timefile = os.path.join(work, "timing-time.txt")
    r = {"name": name, "kind": kind, "size": size, "ours": {}, "ours_dock": {}, "peers": {}, "floor": {},
         "cpu": {}, "rss_kib": {}}
    print("%s (%s, %d MiB)" % (name, kind, size >> 20), flush=True)
    for combo in COMBOS:
        for dock in (False, True):
            fresh(target, size)
            cmd = [a.bench, "--timing", combo] + (["--in-dock"] if dock else []) + [image, target]
            out, cpu, rss = timed(cmd, timefile)
            f = fields(out.strip().splitlines()[-1])
            (r["ours_dock"] if dock else r["ours"])[combo] = {k: float(v) if "." in v else v for k, v in f.items()}
            print("  ours %s %s: %s s" % ("in-dock" if dock else "host", combo, f.get("model")), flush=True)
    fresh(target, size)
    out, cpu, rss = timed([a.bench, image, target], timefile)
    r["cpu"]["ours"], r["rss_kib"]["ours"] = cpu, rss
    r["ours_line"] = out.strip()
    log = os.path.join(work, "timing-partclone.log")
    for peer, cmd in peer_commands(kind, image, target, log).items():
        fresh(target, size)
        trace = os.path.join(work, "timing-%s.strace" % peer)
        calls = "openat,open,close,read,write,pread64,pwrite64,readv,writev,preadv,pwritev,lseek,_llseek"
        p = subprocess.run(["strace", "-f", "-y", "-s", "0", "-o", trace, "-e", "trace=" + calls] + cmd,
                           capture_output=True, text=True)
        if p.returncode != 0:
            raise RuntimeError("%s under strace failed: %s" % (peer, p.stderr[-500:]))
        listing = os.path.join(work, "timing-%s.req" % peer)
        with open(listing, "w") as f:
            subprocess.run([sys.executable, os.path.join(HERE, "strace_requests.py"), "--source", image, "--target",
                            target, trace], stdout=f, check=True)
        os.remove(trace)
        r["peers"][peer] = {}
        for combo in COMBOS:
            out = subprocess.run([a.replay, "--timing", combo, listing], capture_output=True, text=True,
                                 check=True).stdout
            r["peers"][peer][combo] = {k: float(v) if "." in v else v for k, v in fields(out).items()}
            if peer == "partclone":
                out = subprocess.run([a.replay, "--timing", combo, "--floor", listing], capture_output=True,
                                     text=True, check=True).stdout
                r["floor"][combo] = {k: float(v) if "." in v else v for k, v in fields(out).items()}
        print("  %s: %s" % (peer, " ".join("%s %.1f s" % (c, r["peers"][peer][c]["model"]) for c in COMBOS)),
              flush=True)
        os.remove(listing)
        fresh(target, size)
        _, cpu, rss = timed(cmd, timefile)
        r["cpu"][peer], r["rss_kib"][peer] = cpu, rss
    if kind == "ntfs":
        r["mft_bytes"] = mft_bytes(image)
    os.remove(target)
    return r


def fmt(v):
    return "%.1f s" % v


def verdict(ok):
    return "**met**" if ok else "**missed**"


def section(results, label):
    out = ["<!-- timing -->", "## Modelled times on real disks", ""]
    out.append("Measured by `tools/bench.sh --timing` (`bench/run_timing.py`) on %s%s. Every figure is the "
               "simulator's disk timing model (`docs/simulator.md`: hard disk 1 ms + 7 ms × √(distance ÷ size) "
               "+ 4.17 ms to position, 160 MB/s; SSD 0.05 ms a request, 450 MB/s; the dock's USB 3 link 400 MB/s "
               "+ 0.1 ms a command, shared by both disks) applied to the requests each program really makes. "
               "Ours: `bench/replikon_bench --timing SRC-TGT [--in-dock]`, the engine on the simulated dock. "
               "The peers: one run under `strace -f -y`, the stream turned into a request list "
               "(`bench/strace_requests.py`) and replayed one request at a time (`bench/replay_requests`), "
               "both disks in the dock behind its link. Floor: partclone's source reads (every used block) "
               "merged, read in ascending order in pieces of up to 4 MiB, each gap positioned over or read "
               "through, whichever is cheaper, reading and writing fully overlapped "
               "(`replay_requests --floor`).\n" % (time.strftime("%Y-%m-%d"), (" — " + label) if label else ""))
    for combo in COMBOS:
        out.append("### %s\n" % TITLE[combo])
        out.append("| Image | ours (host) | ours (in-dock) | partclone | ntfsclone | dd | floor | ours ÷ partclone "
                   "| ours ÷ floor | source requests positioned (ours) |")
        out.append("|---|---|---|---|---|---|---|---|---|---|")
        for r in results:
            o = r["ours"][combo]
            d = r["ours_dock"][combo]
            p = lambda n: fmt(r["peers"][n][combo]["model"]) if n in r["peers"] else "—"
            pc = r["peers"]["partclone"][combo]["model"]
            fl = r["floor"][combo]["model"]
            out.append("| %s | %s | %s | %s | %s | %s | %s | %.2f | %.2f | %s of %s |" % (
                r["name"], fmt(o["model"]), fmt(d["model"]), p("partclone"), p("ntfsclone"), p("dd"), fmt(fl),
                o["model"] / pc, o["model"] / fl, o.get("source_positioned", "?"), o.get("source_requests", "?")))
        out.append("")
    out.append("### CPU and peak memory (one plain run each, images on tmpfs)\n")
    out.append("| Image | ours CPU | partclone CPU | ntfsclone CPU | ours ÷ faster peer | ours peak | partclone peak "
               "| ntfsclone peak | limit (64 MiB + source MFT) |")
    out.append("|---|---|---|---|---|---|---|---|---|")
    for r in results:
        c, k = r["cpu"], r["rss_kib"]
        faster = min(c[n] for n in ("partclone", "ntfsclone") if n in c)
        lim = "%.1f MiB" % (64 + r["mft_bytes"] / 2**20) if r.get("mft_bytes") else "64 MiB"
        out.append("| %s | %.2f s | %.2f s | %s | %.2f | %.1f MiB | %.1f MiB | %s | %s |" % (
            r["name"], c["ours"], c["partclone"], "%.2f s" % c["ntfsclone"] if "ntfsclone" in c else "—",
            c["ours"] / faster, k["ours"] / 1024, k["partclone"] / 1024,
            "%.1f MiB" % (k["ntfsclone"] / 1024) if "ntfsclone" in k else "—", lim))
    out.append("")
    out.append("### Targets (today's engine)\n")
    for r in results:
        n = r["name"]
        o = lambda c: r["ours"][c]["model"]
        pc = lambda c: r["peers"]["partclone"][c]["model"]
        fl = r["floor"]["hdd-ssd"]["model"]
        src = r["ours"]["hdd-ssd"]
        why = ("the source is read in ascending order, but the metadata reads (FAT, directories, MFT) sit between "
               "the data passes: %s of its %s requests positioned"
               % (src.get("source_positioned"), src.get("source_requests")))
        hh = r["ours"]["hdd-hdd"]
        ss = r["ours"]["ssd-ssd"]
        lines = [
            ("HDD → SSD ≤ 1.0× partclone", o("hdd-ssd") <= pc("hdd-ssd"), "%.2f×" % (o("hdd-ssd") / pc("hdd-ssd")), why),
            ("HDD → SSD ≤ 1.3× the ascending floor", o("hdd-ssd") <= 1.3 * fl, "%.2f×" % (o("hdd-ssd") / fl), why),
            ("HDD → HDD ≤ 1.3× partclone", o("hdd-hdd") <= 1.3 * pc("hdd-hdd"), "%.2f×" % (o("hdd-hdd") / pc("hdd-hdd")),
             "reads and writes overlap, but the target disk is busy %.1f s of the %.1f s: the files are laid out "
             "anew on the target (walk order) and written in source order, so the target positions between writes "
             "(the source is busy %.1f s); partclone keeps every block in its place" % (
                 hh.get("model_target", 0), hh["model"], hh.get("model_source", 0))),
            ("SSD → SSD ≤ 1.0× partclone", o("ssd-ssd") <= pc("ssd-ssd"), "%.2f×" % (o("ssd-ssd") / pc("ssd-ssd")),
             "the dock's shared link is busy the whole %.1f s (host reads and writes both cross it); the gaps read "
             "through (cheap on a hard disk) cost link time on an SSD" % ss.get("model_link", 0)),
        ]
        for combo in COMBOS:
            d, h = r["ours_dock"][combo]["model"], o(combo)
            lines.append(("in-dock no slower than host, %s" % TITLE[combo], d <= h, "%s vs %s" % (fmt(d), fmt(h)),
                          "%.2f s more: the dock's own commands, and on a hard-disk source the positioning at both "
                          "ends of every dock copy (pieces of 4 MiB and more) where the host copy's large requests "
                          "read through; %s of %s source requests positioned" % (
                              d - h, r["ours_dock"][combo].get("source_positioned"),
                              r["ours_dock"][combo].get("source_requests"))))
        c = r["cpu"]
        faster = min(c[p] for p in ("partclone", "ntfsclone") if p in c)
        lines.append(("CPU ≤ 1.0× the faster peer", c["ours"] <= faster, "%.2f×" % (c["ours"] / faster),
                      "CPU of one run on a loaded machine (other engineers' builds); see the growth tables above"))
        if r.get("mft_bytes"):
            limit = 64 * 1024 + r["mft_bytes"] / 1024
            lines.append(("memory ≤ 64 MiB + source MFT", r["rss_kib"]["ours"] <= limit,
                          "%.1f MiB of %.1f MiB" % (r["rss_kib"]["ours"] / 1024, limit / 1024), ""))
        out.append("- %s:" % n)
        for what, ok, figure, reason in lines:
            out.append("  - %s: %s (%s)%s" % (what, verdict(ok), figure, "" if ok or not reason else " — " + reason))
    out.append("")
    out.append("Re-run after a change of the engine: `tools/bench.sh --timing` builds the 4 GiB NTFS and FAT32 "
               "images (`bench/make_image.py`) and the 200,000-file NTFS (`tests/scale/build_image.sh ntfs IMG 1T "
               "200000 20000`) and replaces this section. Ready images instead: `tools/bench.sh --timing "
               "--timing-images \"NAME=ntfs:IMG\" \"NAME=fat32:IMG\" ...` (only those are measured). The "
               "1,000,000-file case is run by hand the same way: `tests/scale/build_image.sh ntfs /dev/shm/1m.img "
               "64G 1000000 0 small`, then `tools/bench.sh --timing --timing-images \"NTFS 64 GiB, 1,000,000 "
               "files=ntfs:/dev/shm/1m.img\"` (with the other images listed too to keep them in the table).")
    out.append("<!-- /timing -->")
    return "\n".join(out)


def write(path, text):
    old = open(path, encoding="utf-8").read() if os.path.exists(path) else ""
    a, b = old.find("<!-- timing -->"), old.find("<!-- /timing -->")
    if a >= 0 and b > a:
        new = old[:a] + text + old[b + len("<!-- /timing -->"):]
    else:
        new = old.rstrip("\n") + "\n\n" + text + "\n"
    with open(path, "w", encoding="utf-8") as f:
        f.write(new)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True)
    ap.add_argument("--replay", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--json", default=None)
    ap.add_argument("--label", default="")
    ap.add_argument("--images", nargs="*", default=[], help="NAME=KIND:PATH of ready images (kind ntfs or fat32)")
    ap.add_argument("--size", type=int, default=4096)
    ap.add_argument("--no-200k", action="store_true", help="leave out the 200,000-file NTFS image")
    ap.add_argument("--from-json", default=None, help="write the section from the results of an earlier run")
    a = ap.parse_args()
    if a.from_json:
        with open(a.from_json) as f:
            write(a.out, section(json.load(f), a.label))
        print("timing: wrote %s" % a.out)
        return
    os.makedirs(a.work, exist_ok=True)
    images = []
    for entry in a.images:
        name, rest = entry.split("=", 1)
        kind, path = rest.split(":", 1)
        images.append((name, kind, path, False))
    if not images:
        for kind in ("ntfs", "fat32"):
            path = os.path.join(a.work, "timing-%s.img" % kind)
            subprocess.run([sys.executable, os.path.join(HERE, "make_image.py"), kind, path, str(a.size),
                            str(a.size // 2), "8000"], check=True, capture_output=True)
            images.append(("%s %d GiB, half used" % ("NTFS" if kind == "ntfs" else "FAT32", a.size // 1024), kind, path,
                           True))
        if not a.no_200k:
            path = os.path.join(a.work, "timing-200k.img")
            subprocess.run(["bash", os.path.join(ROOT, "tests/scale/build_image.sh"), "ntfs", path, "1T", "200000",
                            "20000"], check=True, capture_output=True)
            images.append(("NTFS 1 TiB, 200,000 files", "ntfs", path, True))
    results = []
    for name, kind, path, made in images:
        results.append(case(a, name, kind, path))
        if made:
            os.remove(path)
    if a.json:
        with open(a.json, "w") as f:
            json.dump(results, f, indent=1)
    write(a.out, section(results, a.label))
    print("timing: wrote %s" % a.out)


if __name__ == "__main__":
    main()
