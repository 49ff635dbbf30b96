#!/usr/bin/env python3
"""Lists a FAT or NTFS volume image with the real tools, one line per entry, for comparing a clone.

    tree_list.py fat  IMAGE WORK EXCLUDED [--leave-out]
    tree_list.py ntfs IMAGE WORK EXCLUDED [--leave-out]

FAT (mtools): the label, then per entry its kind, path, attributes, modification time, size and
SHA-256; a volume without files lists its label alone. NTFS (a read-only ntfs-3g mount): per entry
its kind, path, record number, link count, size, allocated blocks, modification time, SHA-256 and
named streams with their hashes (names from the mount's extended attributes, contents read with
ntfscat, as ntfs-3g cannot hand over a stream above 64 KiB); a reparse point ntfs-3g shows as a
link (a cloud-file placeholder, a junction) is listed with its reparse data, never followed; the
volume's own "$" files of the root are not listed.
EXCLUDED is the product's list of never-copied entries (excluded_list_tool); with --leave-out the
root entries it names are not listed (a source, listed as its clone must look), without it they
are (a target must not hold them). Exit 2 when the volume cannot be read or mounted.
"""
import hashlib
import os
import stat
import subprocess
import sys

mode, image, work, excluded_file = sys.argv[1:5]
leave_out = '--leave-out' in sys.argv[5:]

root_files, root_folders = set(), set()
for line in open(excluded_file):
    parts = line.split(None, 1)
    if len(parts) != 2 or parts[0] != 'root':
        continue
    name = parts[1].strip()
    if name.endswith('/'):
        root_folders.add(name[:-1].lower())
    else:
        root_files.add(name.lower())


def excluded_at_root(name, is_dir):
    return leave_out and name.lower() in (root_folders if is_dir else root_files)


def sha(path):
    h = hashlib.sha256()
    with open(path, 'rb') as f:
        for block in iter(lambda: f.read(1 << 20), b''):
            h.update(block)
    return h.hexdigest()


def walk(top, skip_root):
    """(relative path, is_dir) of every entry below top, sorted, root entries filtered by skip_root."""
    out = []
    for d, dirs, files in os.walk(top):
        at_root = os.path.samefile(d, top)
        if at_root:
            dirs[:] = [x for x in dirs if not skip_root(x, True)]
            files = [x for x in files if not skip_root(x, False)]
        for x in dirs:
            out.append((os.path.relpath(os.path.join(d, x), top), True))
        for x in files:
            out.append((os.path.relpath(os.path.join(d, x), top), False))
    return sorted(out)


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, errors='replace',
                          env=dict(os.environ, MTOOLS_SKIP_CHECK='1'))


def fat():
    dest = os.path.join(work, 'fat-tree')
    subprocess.run(['rm', '-rf', dest])
    os.makedirs(dest)
    label = run('mlabel', '-s', '-i', image, '::')
    attrib = run('mattrib', '-/', '-i', image, '::*')
    copy = run('mcopy', '-s', '-n', '-m', '-i', image, '::*', dest + '/')
    if attrib.returncode != 0 and label.returncode == 0:
        # mattrib fails on a volume that holds no file at all: then the listing is empty.
        listing = run('mdir', '-a', '-b', '-i', image, '::/')
        if listing.returncode == 0 and not listing.stdout.strip():
            attrib = listing
    if label.returncode != 0 or attrib.returncode != 0:
        print('mtools cannot read the volume: ' + (label.stderr + attrib.stderr).strip())
        return 2
    attributes = {}
    for line in attrib.stdout.splitlines():
        if '::/' in line:
            flags, path = line.split('::/', 1)
            attributes[path] = ''.join(flags.split()) or '-'
    lines = ['label ' + label.stdout.strip()]
    empty = not os.listdir(dest)
    if copy.returncode != 0 and not empty:
        lines.append('mcopy failed: ' + copy.stderr.strip())
    for path, is_dir in walk(dest, excluded_at_root):
        p = os.path.join(dest, path)
        st = os.lstat(p)
        a = attributes.get(path, '?')
        if is_dir:
            lines.append('D %s attr=%s mtime=%d' % (path, a, int(st.st_mtime)))
        else:
            lines.append('F %s attr=%s mtime=%d size=%d sha=%s' % (path, a, int(st.st_mtime), st.st_size, sha(p)))
    subprocess.run(['rm', '-rf', dest])
    print('\n'.join(lines))
    return 0


def ntfs():
    mnt = os.path.join(work, 'ntfs-mount')
    os.makedirs(mnt, exist_ok=True)
    m = run('ntfs-3g', '-o', 'ro,streams_interface=xattr', image, mnt)
    if m.returncode != 0:
        print('ntfs-3g does not mount the volume: ' + (m.stderr or m.stdout).strip().replace('\n', ' '))
        return 2
    try:
        def skip(name, is_dir):
            if excluded_at_root(name, is_dir):
                return True
            return name.startswith('$') and name.lower() not in root_folders | root_files
        lines = []
        for path, is_dir in walk(mnt, skip):
            p = os.path.join(mnt, path)
            st = os.lstat(p)
            link = stat.S_ISLNK(st.st_mode)
            kind = 'L' if link else 'D' if is_dir else 'F'
            head = '%s %s ino=%d links=%d mtime=%d' % (kind, path, st.st_ino, st.st_nlink, st.st_mtime_ns)
            if link:
                # A reparse point: its data as the volume holds it, nothing behind it.
                try:
                    data = os.getxattr(p, 'system.ntfs_reparse_data', follow_symlinks=False)
                except OSError:
                    data = os.readlink(p).encode()
                lines.append('%s reparse=%s' % (head, hashlib.sha256(data).hexdigest()))
                continue
            if is_dir:
                lines.append(head)
                continue
            names = sorted(x for x in os.listxattr(p, follow_symlinks=False) if x.startswith('user.'))
            streams = []
            for x in names:
                cat = subprocess.run(['ntfscat', '-f', '-a', '0x80', '-n', x[len('user.'):], image, '/' + path],
                                     capture_output=True)
                if cat.returncode != 0:
                    print('ntfscat cannot read the stream %s of %s: %s' % (x, path, cat.stderr.decode(errors='replace').strip()))
                    return 2
                streams.append('%s:%d:%s' % (x, len(cat.stdout), hashlib.sha256(cat.stdout).hexdigest()[:16]))
            lines.append('%s size=%d blocks=%d sha=%s streams=%s' % (head, st.st_size, st.st_blocks, sha(p),
                                                                      ','.join(streams)))
        print('\n'.join(lines))
        return 0
    finally:
        if run('fusermount', '-u', mnt).returncode != 0:
            run('umount', mnt)


sys.exit(fat() if mode == 'fat' else ntfs())
