#!/usr/bin/env python3
"""Fails when a source file includes a header from a folder its layer may not use.

Usage: include_check.py [ROOT]   (ROOT defaults to the source tree this script lives in)

Every #include "folder/..." in the layer folders and the leaf folders is checked against EDGES.
Prints one line per fault (file:line: folder -> folder "header") and exits 1 when there is any.
"""
import os
import re
import sys

# Layer folder -> the folders it may include from (its own folder is always allowed). The same table
# stands in docs/architecture.md.
EDGES = {
    "platform/base": [],
    "platform/hw": ["platform/base"],
    "platform/forms": ["platform/base"],
    "winsupport": ["platform/hw", "platform/base"],
    "sim": ["platform/hw", "winsupport", "platform/base"],
    "devices": ["winsupport", "platform/hw", "platform/forms", "platform/base"],
    "clone": ["devices", "winsupport", "platform/hw", "platform/base"],
    "common": ["devices", "winsupport", "platform/hw", "platform/forms", "platform/base"],
    "controls": ["common", "winsupport", "platform/forms", "platform/base"],
    "app": ["clone", "controls", "common", "devices", "winsupport", "platform/hw", "platform/forms", "platform/base"],
    "uninstall": ["common", "controls", "devices", "winsupport", "platform/hw", "platform/forms", "platform/base"],
    "resources": ["winsupport"],
}
# Folders above every layer: tests, fuzz targets, benchmarks and tools may include any of them.
LEAVES = ["tests", "fuzz", "bench", "tools"]
SOURCE_SUFFIXES = (".cpp", ".h", ".c", ".rc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(path):
    """The layer or leaf folder a tree-relative path belongs to, or None."""
    parts = path.split("/")
    if len(parts) >= 2 and "/".join(parts[:2]) in EDGES:
        return "/".join(parts[:2])
    if parts[0] in EDGES or parts[0] in LEAVES:
        return parts[0]
    return None


def allowed(source, target):
    if source == target:
        return True
    if source in LEAVES:
        return True
    return target in EDGES.get(source, [])


def check(root):
    faults = []
    scanned = 0
    tops = sorted({name.split("/")[0] for name in EDGES} | set(LEAVES))
    for top in tops:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                source = folder_of(rel)
                if source is None:
                    faults.append(f"{rel}: lies in no layer folder")
                    continue
                scanned += 1
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m or "/" not in m.group(1):
                            continue
                        header = m.group(1)
                        # A path beside the including file ("support/x.h" in tests/) is local.
                        if os.path.exists(os.path.join(folder, header)):
                            continue
                        target = folder_of(header)
                        if target is None:
                            faults.append(f'{rel}:{number}: {source} -> unknown folder "{header}"')
                        elif not allowed(source, target):
                            faults.append(f'{rel}:{number}: {source} -> {target} not allowed "{header}"')
    return faults, scanned


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    faults, scanned = check(root)
    for fault in faults:
        print(fault)
    if scanned == 0:
        print(f"include check: no source files under {root}")
        return 1
    if faults:
        print(f"include check: {len(faults)} include(s) climb a layer or leave the table")
        return 1
    print(f"include check: {scanned} files, every include allowed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
