"""Writes the performance report from the results of run_bench.py.

The text between the lines "<!-- notes -->" and "<!-- /notes -->" of an existing report (the
profile, the fixes and their before/after figures) and the modelled-times section of
bench/run_timing.py ("<!-- timing -->" … "<!-- /timing -->") are kept; everything else is
regenerated.
"""
import os
import time

MiB = 1 << 20
PEERS = ("partclone", "ntfsclone")


def fmt_s(v):
    return "%.2f s" % v


def bandwidth(r, key="median"):
    return r["size_mib"] * MiB / r[key]["dd"]


def fastest_peer(r, key="median"):
    peers = [(r[key][p], p) for p in PEERS if p in r[key]]
    return min(peers) if peers else (None, None)


def main_table(results, key="median"):
    rows = ["| Case | Used | ours | dd bs=1M | partclone | ntfsclone | ours ÷ partclone | ours ÷ ntfsclone "
            "| ours ÷ dd | used-bytes bound | ours ÷ bound |",
            "|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        m, used = r[key], r["info"]["used_bytes"]
        bound = used / bandwidth(r, key)
        cell = lambda n: fmt_s(m[n]) if n in m else "—"
        ratio = lambda n: "%.2f" % (m["ours"] / m[n]) if n in m else "—"
        rows.append("| %s %d MiB | %.0f MiB | %s | %s | %s | %s | %s | %s | %s | %s | %.2f |" % (
            KIND[r["kind"]], r["size_mib"], used / MiB, cell("ours"), cell("dd"), cell("partclone"),
            cell("ntfsclone"), ratio("partclone"), ratio("ntfsclone"), ratio("dd"), fmt_s(bound),
            m["ours"] / bound))
    return "\n".join(rows)


def memory_table(results):
    rows = ["| Case | ours | dd | partclone | ntfsclone | source MFT | limit (64 MiB + MFT) |",
            "|---|---|---|---|---|---|---|"]
    for r in results:
        k = r["rss_kib"]
        cell = lambda n: "%.1f MiB" % (k[n] / 1024) if n in k else "—"
        mft = r["info"].get("mft_bytes")
        rows.append("| %s %d MiB | %s | %s | %s | %s | %s | %s |" % (
            KIND[r["kind"]], r["size_mib"], cell("ours"), cell("dd"), cell("partclone"), cell("ntfsclone"),
            "%.1f MiB" % (mft / MiB) if mft else "—", "%.1f MiB" % (64 + mft / MiB) if mft else "—"))
    return "\n".join(rows)


def growth_table(results, label):
    rows = ["| Case | %s | Files | Used | ours | ours per used GiB | fastest peer | ours ÷ peer | ours CPU "
            "| fastest peer CPU | ours ÷ peer (CPU) | ours RSS |" % label,
            "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        m, used = r["median"], r["info"]["used_bytes"]
        pt, pn = fastest_peer(r)
        ct, cn = fastest_peer(r, "cpu")
        c = r["cpu"]
        rows.append("| %s | %d MiB | %s | %.0f MiB | %s | %s | %s %s | %.2f | %s | %s %s | %.2f | %.1f MiB |" % (
            KIND[r["kind"]], r["size_mib"], r["info"].get("files", "—"), used / MiB, fmt_s(m["ours"]),
            fmt_s(m["ours"] / (used / (1 << 30))), pn, fmt_s(pt), m["ours"] / pt, fmt_s(c["ours"]), cn, fmt_s(ct),
            c["ours"] / ct, r["rss_kib"]["ours"] / 1024))
    return "\n".join(rows)


def targets(main, key="median"):
    lines = []
    for r in main:
        m, used = r[key], r["info"]["used_bytes"]
        bound = used / bandwidth(r, key)
        name = "%s %d MiB" % (KIND[r["kind"]], r["size_mib"])
        if r["kind"] == "exfat":
            ratio = m["ours"] / m["dd"]
            lines.append("- %s (sector clone): ours ÷ dd = %.2f (target ≤ 1.1): **%s**" %
                         (name, ratio, "met" if ratio <= 1.1 else "missed"))
            continue
        pt, pn = fastest_peer(r, key)
        ratio = m["ours"] / pt
        lines.append("- %s: ours ÷ %s (the faster peer) = %.2f (target ≤ 1.0): **%s**; ours ÷ used-bytes bound = "
                     "%.2f (target ≤ 1.3): **%s**" % (name, pn, ratio, "met" if ratio <= 1.0 else "missed",
                                                      m["ours"] / bound, "met" if m["ours"] / bound <= 1.3 else "missed"))
        if r["kind"] == "ntfs" and key == "median":
            limit = 64 * 1024 + r["info"]["mft_bytes"] / 1024
            lines.append("- %s peak memory: %.1f MiB, limit %.1f MiB: **%s**" % (
                name, r["rss_kib"]["ours"] / 1024, limit / 1024, "met" if r["rss_kib"]["ours"] <= limit else "missed"))
        if key == "median" and not r["info"].get("target_clean"):
            lines.append("- %s: the target of our clone did NOT pass the file-system check" % name)
    return "\n".join(lines)


KIND = {"ntfs": "NTFS", "fat32": "FAT32", "exfat": "exFAT"}


def write(results, path):
    notes = "\n(No notes yet.)\n"
    timing = ""
    if os.path.exists(path):
        text = open(path, encoding="utf-8").read()
        a, b = text.find("<!-- notes -->"), text.find("<!-- /notes -->")
        if a >= 0 and b > a:
            notes = text[a + len("<!-- notes -->"):b]
        a, b = text.find("<!-- timing -->"), text.find("<!-- /timing -->")
        if a >= 0 and b > a:
            timing = text[a:b + len("<!-- /timing -->")]
    mc = results["machine"]
    main = results["main"]
    out = []
    out.append("# Clone performance\n")
    out.append("Measured by `tools/bench.sh` (the `bench/` programs) on %s%s. Regenerate with "
               "`tools/bench.sh`; the notes section is kept.\n" % (time.strftime("%Y-%m-%d"),
                                                                  (" — " + results["label"]) if results["label"] else ""))
    out.append("## Machine\n")
    out.append("- CPU: %s, %d logical cores; %s GiB memory; Linux %s" % (mc["cpu"], mc["cores"], mc["mem_gib"], mc["kernel"]))
    out.append("- Images and targets on %s (memory-backed: the figures are CPU and memory-copy cost, no disk)" % mc["fs"])
    out.append("- Load average at the start: %s (other builds and tests were running on the machine)" % mc["load"])
    out.append("- Engine: native build (%s, default RelWithDebInfo flags -O2 -g), `bench/replikon_bench`" % mc["cxx"])
    out.append("- Peers: %s; %s; %s\n" % (mc["dd"], mc["partclone"], mc["ntfsclone"]))
    out.append("## Method\n")
    out.append(
        "- Images: one partition per image file, built by `bench/make_image.py`: FAT32 with mtools (4 KiB clusters), "
        "NTFS with mkntfs and ntfs-3g (4 KiB clusters), exFAT with mkfs.exfat plus data (the sector-clone case). "
        "The mix: small and medium files (1 KiB–4 MiB, log-uniform) in nested folders, a third of them deleted, "
        "then large files (16–256 MiB) written into the holes (fragmented), then more small files. Random content.\n"
        "- ours: `replikon_bench SOURCE TARGET` — the two images are the bay disks of a simulated clone dock; the "
        "engine clones through the disk objects, `clCloneDiskDriveRead`/`clFixedDiskDriveWrite`, the clone process "
        "(1 MiB pieces through the host, no in-dock copy) and the FAT/NTFS/sector clone, exactly as a partition of a "
        "disk-to-disk clone. The time includes the program start, the machine load and the disk enumeration.\n"
        "- dd: `dd bs=1M` of the whole partition (raw bandwidth); partclone: `partclone.fat32|ntfs -q -b -O` "
        "(device to device); ntfsclone: `ntfsclone -q --overwrite`.\n"
        "- Every run writes a fresh sparse target file of the partition's size. Within a round the tools run one "
        "after the other in rotating order; %d rounds; the table gives the median wall time; memory is the largest "
        "peak resident set (`/usr/bin/time -v`) over the rounds.\n"
        "- Used bytes: clusters in use (FAT: FAT entries not 0 plus reserved area and FATs; NTFS: clusters set in "
        "the volume bitmap, `ntfsinfo -m`); exFAT: the whole partition. Used-bytes bound = used bytes ÷ dd's "
        "bandwidth on the same image.\n" % main[0]["runs"])
    out.append("## Results (%d MiB images, about half used)\n" % main[0]["size_mib"])
    out.append("Wall time (median):\n")
    out.append(main_table(main) + "\n")
    out.append("CPU time, user + system (median). partclone's wall time includes up to 2 s of waiting for "
               "its progress thread, which sleeps in 2 s steps after the copy is done; its CPU time is its work:\n")
    out.append(main_table(main, "cpu") + "\n")
    out.append("Peak memory:\n")
    out.append(memory_table(main) + "\n")
    if any("before" in r["median"] for r in main):
        out.append("Before and after the fixes (an earlier build timed in the same rounds):\n")
        out.append("| Case | before | after | before CPU | after CPU | after ÷ before |")
        out.append("|---|---|---|---|---|---|")
        for r in main:
            m, c = r["median"], r["cpu"]
            out.append("| %s %d MiB | %s | %s | %s | %s | %.2f |" % (
                KIND[r["kind"]], r["size_mib"], fmt_s(m["before"]), fmt_s(m["ours"]), fmt_s(c["before"]),
                fmt_s(c["ours"]), m["ours"] / m["before"]))
        out.append("")
    out.append("Source images:\n")
    for r in main:
        i = r["info"]
        out.append("- %s: %s files (%s large), %s; image built in %.0f s; our clone's target %s" % (
            KIND[r["kind"]], i.get("files"), i.get("large"),
            "FAT chain breaks %s" % i.get("fragments") if r["kind"] == "fat32" else
            ("data runs of the first 8 large files %s" % i.get("fragments") if r["kind"] == "ntfs" else "no files"),
            i["build_seconds"], "passed fsck" if i.get("target_clean") else "FAILED fsck"))
    out.append("")
    out.append("## Targets\n")
    out.append("On wall time:\n")
    out.append(targets(main) + "\n")
    out.append("On CPU time (the work done, without partclone's idle wait):\n")
    out.append(targets(main, "cpu") + "\n")
    if results["size"] or results["fixed"]:
        out.append("## Growth\n")
        out.append("Half used, 1 → 4 GiB (used bytes grow with the partition):\n")
        out.append(growth_table(sorted(results["size"] + [r for r in main if r["kind"] != "exfat"],
                                       key=lambda r: (r["kind"], r["size_mib"])), "Partition") + "\n")
        out.append("512 MiB of data in 1, 2 and 4 GiB partitions (only the partition grows):\n")
        out.append(growth_table(results["fixed"], "Partition") + "\n")
    if results["files"]:
        out.append("Number of files, 512 MiB of data in 2 GiB:\n")
        out.append(growth_table(results["files"], "Partition") + "\n")
    out.append("## Notes, profile and fixes\n")
    out.append("<!-- notes -->" + notes + "<!-- /notes -->\n")
    if timing:
        out.append(timing + "\n")
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out))
