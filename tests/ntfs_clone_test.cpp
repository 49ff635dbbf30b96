// NTFS clone of real images: made with mkntfs, filled through the ntfs-3g mount, cloned through
// the engine on memory disks, then checked with ntfs-3g, ntfsfix and ntfscat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "clone/clone_process.h"
#include "clone/disk_clone.h"
#include "clone/ntfs_clone.h"
#include "clone/volume_use.h"
#include "platform/base/bytes.h"
#include "tests/support/image_disk.h"
#include "tests/support/mem_storage.h"
#include "tests/support/ntfs_image.h"
#include "tests/support/test_env.h"

namespace {

// Fills a mounted volume with the cases the clone must keep (and the entries it must leave out).
const char* kFillScript = R"PY(
import os, sys
root = sys.argv[1]
def w(path, data):
    with open(os.path.join(root, path), 'wb') as f: f.write(data)
os.makedirs(os.path.join(root, 'a/b/c/d/e'))
for i, p in enumerate(['a/one.txt', 'a/b/two.txt', 'a/b/c/three.bin', 'a/b/c/d/e/deep.txt']):
    w(p, (p * (50 * (i + 1))).encode())
os.makedirs(os.path.join(root, 'many'))
for i in range(3000):
    w('many/entry_%05d_with_a_longer_name.txt' % i, b'x' * (i % 700))
w('\u00dcn\u00efc\u00f6d\u00e9_\u0444\u0430\u0439\u043b_\u6587\u4ef6.txt', 'non-ascii content'.encode())
w('L' * 200 + '.txt', b'long name')
with open(os.path.join(root, 'sparse.bin'), 'wb') as f:
    f.truncate(24 * 1024 * 1024)
    f.seek(10 * 1024 * 1024); f.write(b'middle of the sparse file' * 100)
    f.seek(24 * 1024 * 1024 - 5); f.write(b'tail!')
w('streams.txt', b'main stream')
os.setxattr(os.path.join(root, 'streams.txt'), 'user.first', b'first named stream' * 30)
os.setxattr(os.path.join(root, 'streams.txt'), 'user.second', b'second' * 2000)
w('a/linked.txt', b'hard linked content' * 10)
os.link(os.path.join(root, 'a/linked.txt'), os.path.join(root, 'many/link_in_many.txt'))
# A fragmented file: grown in turns with a second file.
f1 = open(os.path.join(root, 'fragmented.bin'), 'wb'); f2 = open(os.path.join(root, 'filler.bin'), 'wb')
for i in range(60):
    f1.write(bytes([i % 251]) * 65536 + os.urandom(4096)); f1.flush(); os.fsync(f1.fileno())
    f2.write(b'f' * 4096); f2.flush(); os.fsync(f2.fileno())
f1.close(); f2.close()
os.remove(os.path.join(root, 'filler.bin'))
for i in range(20):
    w('deleted_%d.txt' % i, b'gone' * 1000)
for i in range(20):
    os.remove(os.path.join(root, 'deleted_%d.txt' % i))
w('pagefile.sys', b'P' * 300000)
w('hiberfil.sys', b'H' * 200000)
os.makedirs(os.path.join(root, '$RECYCLE.BIN/S-1-5-21'))
w('$RECYCLE.BIN/S-1-5-21/$Rabc.txt', b'recycled' * 100)
os.makedirs(os.path.join(root, 'few'))
for i in range(24):
    w('few/f%02d.txt' % i, b'few' * i)
os.makedirs(os.path.join(root, 'empty_dir'))
w('empty.txt', b'')
)PY";

// Prints one line per entry: path, kind, size, content hash, link count, inode, streams.
const char* kListScript = R"PY(
import os, sys, hashlib
root = sys.argv[1]
skip = {'pagefile.sys', 'hiberfil.sys', '$RECYCLE.BIN'}
out = []
for d, dirs, files in os.walk(root):
    rel = os.path.relpath(d, root)
    if rel == '.':
        dirs[:] = [x for x in dirs if x not in skip and not x.startswith('$')]
        files = [x for x in files if x not in skip and not x.startswith('$')]
    for name in sorted(dirs):
        p = os.path.join(d, name); st = os.lstat(p)
        out.append('D %s ino=%d' % (os.path.relpath(p, root), st.st_ino))
    for name in sorted(files):
        p = os.path.join(d, name); st = os.lstat(p)
        h = hashlib.sha256(open(p, 'rb').read()).hexdigest()
        streams = []
        for x in sorted(os.listxattr(p)):
            if x.startswith('user.'):
                streams.append(x + ':' + hashlib.sha256(os.getxattr(p, x)).hexdigest()[:16])
        out.append('F %s size=%d blocks=%d sha=%s links=%d ino=%d streams=%s' % (os.path.relpath(p, root), st.st_size, st.st_blocks, h, st.st_nlink, st.st_ino, ','.join(streams)))
print('\n'.join(sorted(out)))
)PY";

// Checks the rebuilt metadata of a target: argv = image, clusters handed out, record numbers of
// excluded files. Prints "ok" or the first problem.
const char* kCheckScript = R"PY(
import subprocess, sys
img, handed = sys.argv[1], int(sys.argv[2])
excluded = [int(x) for x in sys.argv[3:]]
def cat(*args):
    return subprocess.run(['ntfscat'] + list(args) + [img], capture_output=True, check=True).stdout
boot = open(img, 'rb').read(512)
spc = boot[13]; bps = int.from_bytes(boot[11:13], 'little')
clusters = int.from_bytes(boot[40:48], 'little') // spc
bitmap = cat('-i', '6')
bits = [(bitmap[i // 8] >> (i % 8)) & 1 for i in range(len(bitmap) * 8)]
if any(b == 0 for b in bits[:handed]): sys.exit('a handed-out cluster is free in the volume bitmap')
if any(b == 1 for b in bits[handed:clusters]): sys.exit('a cluster past the handed-out block is marked used')
if any(b == 0 for b in bits[clusters:]): sys.exit('a bit past the last cluster is clear')
bad = cat('-i', '8', '-a', '0x80', '-n', '$Bad')
if bad.strip(b'\0'): sys.exit('the bad-cluster file maps real clusters')
if len(bad) != clusters * spc * bps: sys.exit('the bad-cluster file does not span the volume')
mft = cat('-i', '0'); mirror = cat('-i', '1')
if len(mirror) < 4096 or mirror[:4096] != mft[:4096]: sys.exit('the MFT mirror does not hold records 0 to 3')
mftbitmap = cat('-i', '0', '-a', '0xB0')
for n in excluded:
    if (mftbitmap[n // 8] >> (n % 8)) & 1: sys.exit('excluded record %d is marked in the MFT bitmap' % n)
print('ok')
)PY";

// The start of the volume scripts below: argv = image, what; the volume's geometry from its boot
// sector and the removal (and putting back) of a record's or index buffer's fixups.
const char* kVolumePrelude = R"PY(
import struct, subprocess, sys
img, what = sys.argv[1], sys.argv[2]
with open(img, 'rb') as _boot: boot = _boot.read(512)
bps = struct.unpack('<H', boot[11:13])[0]; spc = boot[13]
cluster = bps * spc
mft = struct.unpack('<Q', boot[48:56])[0] * cluster
code = struct.unpack('<b', boot[64:65])[0]
record = 1 << -code if code < 0 else code * cluster
def unfix(buf):
    usa, count = struct.unpack('<HH', buf[4:8])
    for i in range(1, count):
        buf[i * 512 - 2:i * 512] = buf[usa + 2 * i:usa + 2 * i + 2]
def refix(buf):
    usa, count = struct.unpack('<HH', buf[4:8])
    for i in range(1, count):
        buf[usa + 2 * i:usa + 2 * i + 2] = buf[i * 512 - 2:i * 512]
        buf[i * 512 - 2:i * 512] = buf[usa:usa + 2]
)PY";

// Patches a copy of a volume: argv = image, what. "record12" breaks the attribute chain of the
// reserved record 12 (its first attribute runs past the record's used size). "inner" changes two
// entries of the "many" directory that sit in inner index nodes: the first gets a foreign parent,
// the second a file reference whose sequence number no longer matches the record. Prints the
// names of the changed entries, one a line.
const char* kPatchScript = R"PY(
f = open(img, 'r+b')
if what == 'record12':
    f.seek(mft + 12 * record); buf = bytearray(f.read(record))
    assert buf[:4] == b'FILE' and struct.unpack('<H', buf[22:24])[0] & 1, 'record 12 not in use'
    unfix(buf)
    first = struct.unpack('<H', buf[20:22])[0]; used = struct.unpack('<I', buf[24:28])[0]
    buf[first + 4:first + 8] = struct.pack('<I', used + 64)
    refix(buf)
    f.seek(mft + 12 * record); f.write(buf)
    print('record 12')
    sys.exit(0)
out = subprocess.run(['ntfsinfo', '-F', '/many', img], capture_output=True, text=True).stdout
many = int(out.split('Inode ')[1].split()[0])
f.seek(0, 2); size = f.tell()
done = 0
for off in range(0, size, cluster):
    f.seek(off); head = f.read(4)
    if head != b'INDX': continue
    f.seek(off); buf = bytearray(f.read(4096)); unfix(buf)
    eo, total = struct.unpack('<II', buf[24:32])
    if not buf[36] & 1: continue
    pos = 24 + eo
    while pos < 24 + total:
        length, keylen, flags = struct.unpack('<HHH', buf[pos + 8:pos + 14])
        if flags & 2: break
        parent = struct.unpack('<Q', buf[pos + 16:pos + 24])[0]
        name = buf[pos + 82:pos + 82 + 2 * buf[pos + 80]].decode('utf-16-le')
        if parent & 0xFFFFFFFFFFFF == many and name.startswith('entry_'):
            if done == 0:
                buf[pos + 16:pos + 24] = struct.pack('<Q', 5 | (5 << 48))
            else:
                ref = struct.unpack('<Q', buf[pos:pos + 8])[0]
                buf[pos:pos + 8] = struct.pack('<Q', ref + (1 << 48))
            print(name)
            done += 1
            break
        pos += length
    refix(buf)
    f.seek(off); f.write(buf)
    if done == 2: break
)PY";

// Finds the sectors of index structures of a volume: argv = image, what. "leaf" / "inner": the
// first leaf / inner index buffer of the "many" directory; "single": the only index buffer of
// "few"; "record": the file record behind the first entry of an inner node of "many". Prints the
// first sector, the sector count and, for "record", the file's name.
const char* kLocateScript = R"PY(
data = open(img, 'rb').read()
def inode(path):
    out = subprocess.run(['ntfsinfo', '-F', path, img], capture_output=True, text=True).stdout
    return int(out.split('Inode ')[1].split()[0])
def entries(buf):
    eo, total = struct.unpack('<II', buf[24:32])
    pos = 24 + eo
    while pos < 24 + total:
        length, keylen, flags = struct.unpack('<HHH', buf[pos + 8:pos + 14])
        if flags & 2: return
        yield pos, buf
        pos += length
parent = inode('/few' if what == 'single' else '/many')
found = []
for off in range(0, len(data), cluster):
    if data[off:off + 4] != b'INDX': continue
    buf = bytearray(data[off:off + 4096]); unfix(buf)
    owned = [p for p, _ in entries(buf) if struct.unpack('<Q', buf[p + 16:p + 24])[0] & 0xFFFFFFFFFFFF == parent]
    if owned: found.append((off, buf, bool(buf[36] & 1), owned))
if what == 'single':
    assert len(found) == 1, 'few has %d index buffers' % len(found)
    print(found[0][0] // bps, 1); sys.exit(0)
inner = [f for f in found if f[2]]
assert inner, 'many has no inner index node'
if what == 'leaf': print([f for f in found if not f[2]][0][0] // bps, 1)
elif what == 'inner': print(inner[0][0] // bps, 1)
elif what == 'record':
    off, buf, _, owned = inner[0]
    p = owned[0]
    n = struct.unpack('<Q', buf[p:p + 8])[0] & 0xFFFFFFFFFFFF
    name = buf[p + 82:p + 82 + 2 * buf[p + 80]].decode('utf-16-le')
    for at in range(0, len(data), record):
        if data[at:at + 4] == b'FILE' and struct.unpack('<I', data[at + 44:at + 48])[0] == n:
            print(at // bps, record // bps, name); break
)PY";

// Reading a volume's records in the scripts below: the MFT's runs from record 0, a record by
// number with its fixups removed, its attributes as (type, name, bytes).
const char* kRecordHelpers = R"PY(
data = open(img, 'rb').read()
def runs(a):
    out, pos, lcn = [], struct.unpack('<H', a[32:34])[0], 0
    while a[pos]:
        ls, os_ = a[pos] & 15, a[pos] >> 4
        n = int.from_bytes(a[pos + 1:pos + 1 + ls], 'little')
        d = int.from_bytes(a[pos + 1 + ls:pos + 1 + ls + os_], 'little', signed=True)
        pos += 1 + ls + os_
        lcn += d
        out.append((lcn if os_ else None, n))
    return out
def read_runs(rl, size):
    b = b''.join(bytes(n * cluster) if l is None else data[l * cluster:(l + n) * cluster] for l, n in rl)
    return b[:size]
def attrs(rec):
    pos = struct.unpack('<H', rec[20:22])[0]
    while struct.unpack('<I', rec[pos:pos + 4])[0] != 0xFFFFFFFF:
        length = struct.unpack('<I', rec[pos + 4:pos + 8])[0]
        a = rec[pos:pos + length]
        nl, no = a[9], struct.unpack('<H', a[10:12])[0]
        yield struct.unpack('<I', a[:4])[0], a[no:no + 2 * nl].decode('utf-16-le'), a
        pos += length
def load(n, mftruns):
    b = read_runs(mftruns, (n + 1) * record)[n * record:]
    rec = bytearray(b); unfix(rec); return rec
rec0 = bytearray(data[mft:mft + record]); unfix(rec0)
mftruns = [runs(a) for t, nm, a in attrs(rec0) if t == 0x80 and nm == ''][0]
# Walks an index from its root's node header: each buffer in use reached once at its own VCN, as
# its bitmap says; visit(where, node, pos, length, keyLength) is called for every entry.
def walk_index(root, alloc, bitmap, irb, visit):
    seen = set()
    def walk(node, where):
        pos = struct.unpack('<I', node[0:4])[0]
        while True:
            length, kl, flags = struct.unpack('<HHH', node[pos + 8:pos + 14])
            if flags & 1:
                vcn = struct.unpack('<Q', node[pos + length - 8:pos + length])[0]
                j = vcn * cluster // irb if irb >= cluster else vcn * 512 // irb
                if j in seen: sys.exit('buffer %d reached twice' % j)
                seen.add(j)
                if not (bitmap[j // 8] >> (j % 8)) & 1: sys.exit('buffer %d reached but free in the bitmap' % j)
                b = bytearray(alloc[j * irb:(j + 1) * irb])
                if b[:4] != b'INDX': sys.exit('buffer %d is no index buffer' % j)
                unfix(b)
                if struct.unpack('<Q', b[16:24])[0] != vcn: sys.exit('buffer %d has another VCN' % j)
                walk(b[24:], 'buffer %d' % j)
            if flags & 2: return
            visit(where, node, pos, length, kl)
            pos += length
    walk(root[16:], 'root')
    used = sum(bin(x).count('1') for x in bitmap[:len(alloc) // irb // 8 + 1]) if alloc is not None else 0
    if used != len(seen): sys.exit('%d buffers in use in the bitmap, %d reached' % (used, len(seen)))
)PY";

// Checks the index of a directory on a volume: argv = image, path. The buffers reached from the
// root are the ones marked in use in the index bitmap, each once, at its own VCN; the names come
// in the volume's order (compared upper-cased, then as they are) and all name the directory as
// parent; the listing of the directory holds the same names. Prints "ok <names>" or the problem.
const char* kIndexCheckScript = R"PY(
ino = int(subprocess.run(['ntfsinfo', '-F', what, img], capture_output=True, text=True).stdout.split('Inode ')[1].split()[0])
rec = load(ino, mftruns)
ref = ino | (struct.unpack('<H', rec[16:18])[0] << 48)
every = list(attrs(rec))
for t, nm, a in list(every):
    if t != 0x20: continue
    lst = read_runs(runs(a), struct.unpack('<Q', a[48:56])[0]) if a[8] else a[struct.unpack('<H', a[20:22])[0]:][:struct.unpack('<I', a[16:20])[0]]
    others, pos = [], 0
    while pos + 26 <= len(lst):
        n = struct.unpack('<Q', lst[pos + 16:pos + 24])[0] & 0xFFFFFFFFFFFF
        if n != ino and n not in others: others.append(n)
        pos += struct.unpack('<H', lst[pos + 4:pos + 6])[0]
    for n in others: every += list(attrs(load(n, mftruns)))
root = alloc = bitmap = None
pieces = []
for t, nm, a in every:
    if nm != '$I30': continue
    value = a[struct.unpack('<H', a[20:22])[0]:][:struct.unpack('<I', a[16:20])[0]] if not a[8] else None
    if t == 0x90: root = value
    elif t == 0xA0: pieces.append((struct.unpack('<Q', a[16:24])[0], a))
    elif t == 0xB0: bitmap = value if value is not None else read_runs(runs(a), struct.unpack('<Q', a[48:56])[0])
if pieces:
    pieces.sort(key=lambda p: p[0])
    first = pieces[0][1]
    alloc = read_runs([r for _, a in pieces for r in runs(a)], struct.unpack('<Q', first[48:56])[0])
irb = struct.unpack('<I', root[8:12])[0]
upcase = load(10, mftruns)
up = [t for t in attrs(upcase) if t[0] == 0x80][0][2]
up = read_runs(runs(up), 131072)
def key(name):
    return ([struct.unpack('<H', up[2 * ord(c):2 * ord(c) + 2])[0] for c in name], [ord(c) for c in name])
names = []
def name_of(where, node, pos, length, kl):
    if struct.unpack('<Q', node[pos + 16:pos + 24])[0] != ref: sys.exit('%s: an entry of another parent' % where)
    names.append(node[pos + 82:pos + 82 + 2 * node[pos + 80]].decode('utf-16-le'))
walk_index(root, alloc, bitmap, irb, name_of)
keys = [key(n) for n in names]
if keys != sorted(keys): sys.exit('names out of order')
listed = subprocess.run(['ntfsls', '-a', '-s', '-p', what, img], capture_output=True, text=True).stdout.split('\n')
if sorted(n for n in listed if n not in ('', '.', '..')) != sorted(n for n in names if n != '.'):
    sys.exit('the listing differs from the index')
print('ok', len(names))
)PY";

// A view index of a system file (object ids, security ids and hashes): argv = image, path, index
// name, mode. "locate" prints the first sector and sector count of its first buffer in use;
// "check" walks it as the index check above does (each buffer in use reached once at its VCN,
// keys in the index's collation order) and prints "ok", the entry count and a digest of the sorted
// entries (key and data).
const char* kViewIndexScript = R"PY(
name, mode = sys.argv[3], sys.argv[4]
ino = int(subprocess.run(['ntfsinfo', '-F', what, img], capture_output=True, text=True).stdout.split('Inode ')[1].split()[0])
rec = load(ino, mftruns)
root = bitmap = alloc = None
for t, nm, a in attrs(rec):
    if nm != name: continue
    value = a[struct.unpack('<H', a[20:22])[0]:][:struct.unpack('<I', a[16:20])[0]] if not a[8] else None
    if t == 0x90: root = value
    elif t == 0xA0: allocruns, alloc = runs(a), read_runs(runs(a), struct.unpack('<Q', a[48:56])[0])
    elif t == 0xB0: bitmap = value if value is not None else read_runs(runs(a), struct.unpack('<Q', a[48:56])[0])
collation, irb = struct.unpack('<II', root[4:12])
def inuse(j): return (bitmap[j // 8] >> (j % 8)) & 1
if mode == 'locate':
    j = [j for j in range(len(alloc) // irb) if inuse(j)][0]
    at = j * irb // cluster
    for lcn, n in allocruns:
        if at < n: break
        at -= n
    print(((lcn + at) * cluster + j * irb % cluster) // bps, 1)
    b = bytearray(alloc[j * irb:(j + 1) * irb]); unfix(b)
    pos = 24 + struct.unpack('<I', b[24:28])[0]
    while not struct.unpack('<H', b[pos + 12:pos + 14])[0] & 2:
        print(bytes(b[pos + 16:pos + 16 + struct.unpack('<H', b[pos + 10:pos + 12])[0]]).hex())
        pos += struct.unpack('<H', b[pos + 8:pos + 10])[0]
    sys.exit(0)
def order(key):
    words = [struct.unpack('<I', key[i:i + 4])[0] for i in range(0, len(key) - len(key) % 4, 4)]
    if collation in (0x10, 0x12, 0x13): return words
    sys.exit('collation %d' % collation)
entries = []
def entry_of(where, node, pos, length, kl):
    doff, dlen = struct.unpack('<HH', node[pos:pos + 4])
    entries.append((bytes(node[pos + 16:pos + 16 + kl]), bytes(node[pos + doff:pos + doff + dlen])))
walk_index(root, alloc, bitmap, irb, entry_of)
keys = [order(k) for k, _ in entries]
if keys != sorted(keys): sys.exit('keys out of order')
print('ok', len(entries))
for k, d in sorted(entries): print(k.hex(), d.hex())
)PY";

// Moves the index bitmap of a directory out of its record into a cluster of its own, as large
// directories have it: argv = image, path. The cluster is a free one near the end, marked used in
// the volume bitmap. Prints the cluster's first sector and the sector count.
const char* kBitmapOutsideScript = R"PY(
def place(n):
    byte = n
    for lcn, count in mftruns:
        if byte < count * cluster: return lcn * cluster + byte
        byte -= count * cluster
def file_offset(rl, byte):
    for lcn, count in rl:
        if byte < count * cluster: return lcn * cluster + byte
        byte -= count * cluster
ino = int(subprocess.run(['ntfsinfo', '-F', what, img], capture_output=True, text=True).stdout.split('Inode ')[1].split()[0])
at = place(ino * record)
rec = bytearray(data[at:at + record]); unfix(rec)
assert struct.unpack('<I', rec[44:48])[0] == ino
pos = struct.unpack('<H', rec[20:22])[0]
while True:
    t, length = struct.unpack('<II', rec[pos:pos + 8])
    assert t != 0xFFFFFFFF, 'no resident index bitmap'
    nl, no = rec[pos + 9], struct.unpack('<H', rec[pos + 10:pos + 12])[0]
    if t == 0xB0 and not rec[pos + 8] and rec[pos + no:pos + no + 2 * nl].decode('utf-16-le') == '$I30': break
    pos += length
old = rec[pos:pos + length]
value = old[struct.unpack('<H', old[20:22])[0]:][:struct.unpack('<I', old[16:20])[0]]
# A free cluster near the end of the volume, marked used.
bm = [a for t, nm, a in attrs(load(6, mftruns)) if t == 0x80][0]
bmruns = runs(bm)
vb = read_runs(bmruns, struct.unpack('<Q', bm[48:56])[0])
total = struct.unpack('<Q', boot[40:48])[0] // spc
lcn = next(c for c in range(total - 16, 0, -1) if not (vb[c // 8] >> (c % 8)) & 1)
f = open(img, 'r+b')
f.seek(file_offset(bmruns, lcn // 8)); f.write(bytes([vb[lcn // 8] | (1 << (lcn % 8))]))
f.seek(lcn * cluster); f.write(bytes(value) + bytes(cluster - len(value)))
k = (lcn.bit_length() + 8) // 8
pairs = bytes([0x01 | (k << 4), 1]) + lcn.to_bytes(k, 'little') + b'\0'
new = bytearray(72 + len(pairs))
new += bytes(-len(new) % 8)
struct.pack_into('<IIBBHHH', new, 0, 0xB0, len(new), 1, 4, 0x40, 0, struct.unpack('<H', old[14:16])[0])
struct.pack_into('<QQHHIQQQ', new, 16, 0, 0, 0x48, 0, 0, cluster, len(value), len(value))
new[0x40:0x48] = '$I30'.encode('utf-16-le')
new[0x48:0x48 + len(pairs)] = pairs
used = struct.unpack('<I', rec[24:28])[0]
rec2 = rec[:pos] + new + rec[pos + length:used]
assert len(rec2) <= record - 8, 'no room in the record'
rec2 += bytes(record - len(rec2))
struct.pack_into('<I', rec2, 24, used - length + len(new))
refix(rec2)
f.seek(at); f.write(rec2)
print(lcn * cluster // bps, cluster // bps)
)PY";

class NtfsCloneImages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Work = NtfsWorkFolder("ntfs_clone");
        Usable = NtfsToolsUsable(Work);
        if (!Usable) return;
        WriteFile(Work + "/fill.py", kFillScript);
        WriteFile(Work + "/list.py", kListScript);
        WriteFile(Work + "/check.py", kCheckScript);
        WriteFile(Work + "/patch.py", std::string(kVolumePrelude) + kPatchScript);
        WriteFile(Work + "/locate.py", std::string(kVolumePrelude) + kLocateScript);
        WriteFile(Work + "/index.py", std::string(kVolumePrelude) + kRecordHelpers + kIndexCheckScript);
        WriteFile(Work + "/viewindex.py", std::string(kVolumePrelude) + kRecordHelpers + kViewIndexScript);
        WriteFile(Work + "/bitmapout.py", std::string(kVolumePrelude) + kRecordHelpers + kBitmapOutsideScript);
        Source = Work + "/source.img";
        std::string mnt = Work + "/src.mnt";
        std::string cmd = "rm -f '" + Source + "' && truncate -s 160M '" + Source + "' && mkntfs -F -q -Q -c 4096 '" +
                          Source + "' >/dev/null 2>&1 && mkdir -p '" + mnt + "' && ntfs-3g '" + Source + "' '" + mnt +
                          "' && python3 '" + Work + "/fill.py' '" + mnt + "'; rc=$?; umount '" + mnt + "'; exit $rc";
        Filled = NtfsShell(cmd) == 0;
        if (Filled) SourceListing = List(Source);
        for (const char* name : {"/pagefile.sys", "/hiberfil.sys", "/$RECYCLE.BIN", "/$RECYCLE.BIN/S-1-5-21"}) {
            std::string out = NtfsShellOutput("ntfsinfo -F '" + std::string(name) + "' '" + Source + "' 2>/dev/null | head -1");
            size_t at = out.find("Inode ");
            if (at != std::string::npos) ExcludedRecords += " " + std::to_string(std::stoull(out.substr(at + 6)));
        }
        SourceHash = NtfsShellOutput("sha256sum < '" + Source + "'");
    }

    // Clones a volume at start whose sectors first .. first + count - 1 cannot be read: the clone
    // ends well with the disk reported, writes only inside the target, and the target is clean.
    static void CloneWithBadSectors(const std::string& image, const std::string& target, uint64_t sectors,
                                    uint32_t sectorSize, uint64_t start, uint64_t first, uint64_t count) {
        NtfsCloneRun run = CloneNtfsImage(image, target, sectors, sectorSize, start, [&](clNtfsDriveFoldersClone& clone) {
            auto* disk = static_cast<clMemStorage*>(static_cast<clDiskDriveRead*>(clone.Process->Source)->Disk);
            for (uint64_t s = 0; s < count; ++s) disk->BadSectors.insert(start + first + s);
        });
        ASSERT_EQ(run.Result, crOk);
        EXPECT_TRUE(run.BadSectors) << "the disk is reported";
        EXPECT_TRUE(run.WritesInside);
        EXPECT_EQ(run.SourceWrites, 0u);
        std::string fix = NtfsShellOutput("ntfsfix -n '" + target + "' 2>&1");
        EXPECT_NE(fix.find("processed successfully"), std::string::npos) << fix;
        EXPECT_EQ(fix.find("FAILED"), std::string::npos) << fix;
    }

    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> out;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            out.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return out;
    }

    static void WriteFile(const std::string& path, const std::string& text) {
        std::ofstream(path) << text;
    }

    static std::string List(const std::string& image) {
        std::string mnt = image + ".mnt";
        NtfsShell("mkdir -p '" + mnt + "'");
        if (NtfsShell("ntfs-3g -o ro,streams_interface=xattr '" + image + "' '" + mnt + "' 2>/dev/null") != 0)
            return "mount failed";
        std::string listing = NtfsShellOutput("python3 '" + Work + "/list.py' '" + mnt + "'");
        NtfsShell("umount '" + mnt + "'");
        return listing;
    }

    void SetUp() override {
        if (!Usable) GTEST_SKIP() << "mkntfs, ntfs-3g or a FUSE mount is not available";
        ASSERT_TRUE(Filled);
    }

    static std::string Work, Source, SourceListing, SourceHash, ExcludedRecords;
    static bool Usable, Filled;
};

std::string NtfsCloneImages::Work, NtfsCloneImages::Source, NtfsCloneImages::SourceListing,
    NtfsCloneImages::SourceHash, NtfsCloneImages::ExcludedRecords;
bool NtfsCloneImages::Usable = false, NtfsCloneImages::Filled = false;

TEST_F(NtfsCloneImages, KVEX_HOST_TOOLS_TEST(TreeSurvivesOnEqualAndLargerTargets)) {
    const uint64_t sourceSectors = 160ull * 2048;
    // The smallest partition the layout plan gives the volume, measured on the source.
    clMemStorage measured(sourceSectors, 512);
    ASSERT_TRUE(measured.LoadFile(Source));
    VolumeUse use;
    ASSERT_TRUE(MeasureVolume(&measured, 0, sourceSectors, use));
    EXPECT_EQ(use.Kind, fsNtfs);
    const uint64_t minimum = GetMinimumVolumeBytes(use, 512) / 512;
    ASSERT_GT(minimum, 0u);
    EXPECT_LT(minimum, sourceSectors);
    // Equal, larger, smaller than the source but large enough for the used data, and the minimum.
    for (uint64_t targetSectors : {sourceSectors, sourceSectors + 100000, uint64_t(40ull * 2048), minimum}) {
        SCOPED_TRACE(targetSectors);
        std::string target = Work + "/target_" + std::to_string(targetSectors) + ".img";
        NtfsCloneRun run = CloneNtfsImage(Source, target, targetSectors);
        ASSERT_EQ(run.Result, crOk);
        EXPECT_TRUE(run.WritesInside);
        EXPECT_EQ(run.SourceWrites, 0u);
        EXPECT_EQ(NtfsShellOutput("sha256sum < '" + Source + "'"), SourceHash);
        std::string fix = NtfsShellOutput("ntfsfix -n '" + target + "' 2>&1");
        EXPECT_NE(fix.find("processed successfully"), std::string::npos) << fix;
        EXPECT_EQ(fix.find("FAILED"), std::string::npos) << fix;
        EXPECT_EQ(List(target), SourceListing);
        EXPECT_EQ(NtfsShellOutput("python3 '" + Work + "/check.py' '" + target + "' " + std::to_string(run.NextLcn) +
                                  ExcludedRecords + " 2>&1"),
                  "ok\n");
        std::string root = NtfsShellOutput("ntfsls -a '" + target + "'");
        for (const char* gone : {"pagefile.sys", "hiberfil.sys", "$RECYCLE.BIN"})
            EXPECT_EQ(root.find(gone), std::string::npos) << gone;
    }
}

TEST_F(NtfsCloneImages, KVEX_HOST_TOOLS_TEST(NewMftInOnePageOfMemoryIsTheSame)) {
    // The new MFT may hold one page in memory: pages go to the target early and come back when
    // a record of theirs is written later (a directory's own record after its tree). The target
    // is byte for byte the one made with the whole MFT in memory.
    const uint64_t sectors = 160ull * 2048;
    const std::string whole = Work + "/mft_whole.img", paged = Work + "/mft_paged.img";
    NtfsCloneRun reference = CloneNtfsImage(Source, whole, sectors);
    ASSERT_EQ(reference.Result, crOk);
    EXPECT_EQ(reference.MftPagesSpilled, 0u);
    NtfsCloneRun run = CloneNtfsImage(Source, paged, sectors, 512, 2048,
                                      [](clNtfsDriveFoldersClone& clone) { clone.MftMemoryBytes = 1; });
    ASSERT_EQ(run.Result, crOk);
    EXPECT_GT(run.MftPagesSpilled, 4u);
    EXPECT_GT(run.MftPagesReadBack, 0u);
    EXPECT_TRUE(run.WritesInside);
    EXPECT_EQ(run.NextLcn, reference.NextLcn);
    EXPECT_EQ(NtfsShell("cmp -s '" + whole + "' '" + paged + "'"), 0);
    std::string fix = NtfsShellOutput("ntfsfix -n '" + paged + "' 2>&1");
    EXPECT_NE(fix.find("processed successfully"), std::string::npos) << fix;
    EXPECT_EQ(List(paged), SourceListing);
}

TEST_F(NtfsCloneImages, KVEX_HOST_TOOLS_TEST(SnapshotWithinItsBoundWholePartialOrNone)) {
    // The snapshot holds the MFT and, as far as its bound allows, the rest; what it does not hold
    // is read from the source. Every bound gives the same target.
    const uint64_t sectors = 160ull * 2048;
    const std::string whole = Work + "/snap_whole.img";
    NtfsCloneRun reference = CloneNtfsImage(Source, whole, sectors);
    ASSERT_EQ(reference.Result, crOk);
    EXPECT_EQ(reference.Snapshot, clNtfsSnapshot::soWhole);
    struct Case { const char* name; uint64_t extra, most; int outcome; } cases[] = {
        {"the MFT and its bitmap only", 16384, 1ull << 30, clNtfsSnapshot::soPartial},
        {"not even the MFT", 0, 4096, clNtfsSnapshot::soNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = Work + "/snap_bounded.img";
        NtfsCloneRun run = CloneNtfsImage(Source, target, sectors, 512, 2048, [&](clNtfsDriveFoldersClone& clone) {
            clone.Snapshot.ExtraBytes = c.extra;
            clone.Snapshot.MostBytes = c.most;
        });
        ASSERT_EQ(run.Result, crOk);
        EXPECT_EQ(run.Snapshot, c.outcome);
        EXPECT_EQ(run.SourceWrites, 0u);
        EXPECT_EQ(NtfsShell("cmp -s '" + whole + "' '" + target + "'"), 0);
    }
}

TEST_F(NtfsCloneImages, KVEX_HOST_TOOLS_TEST(SourceTreeIsTheExpectedOne)) {
    // The listing the clones are compared with holds every case of the fill.
    for (const char* expected : {"D many ino=", "a/b/c/d/e/deep.txt", "links=2", "streams=user.first:",
                                 "sparse.bin size=25165824", "fragmented.bin", "LLLLLLLLLL", "empty_dir"})
        EXPECT_NE(SourceListing.find(expected), std::string::npos) << expected;
    EXPECT_EQ(SourceListing.find("deleted_"), std::string::npos);
    EXPECT_EQ(SourceListing.find("pagefile"), std::string::npos);
    EXPECT_EQ(ExcludedRecords.size() > 4, true) << ExcludedRecords;
}

TEST_F(NtfsCloneImages, KVEX_HOST_TOOLS_TEST(ReservedRecordThatCannotBeCopiedFailsTheClone)) {
    const std::string source = Work + "/record12.img";
    ASSERT_EQ(NtfsShell("cp --sparse=always '" + Source + "' '" + source + "'"), 0);
    ASSERT_EQ(NtfsShellOutput("python3 '" + Work + "/patch.py' '" + source + "' record12 2>&1"), "record 12\n");
    NtfsCloneRun run = CloneNtfsImage(source, Work + "/record12-target.img", 160ull * 2048);
    EXPECT_TRUE(run.Result == crReadFailed || run.Result == crBadFileSystem) << run.Result;
    EXPECT_EQ(MapResult(run.Result), kMsgReadFailed);
    // The boot sector is written last: the half-made target is no NTFS volume.
    EXPECT_NE(NtfsShell("ntfsfix -n '" + Work + "/record12-target.img' >/dev/null 2>&1"), 0);
    NtfsShell("rm -f '" + source + "' '" + Work + "/record12-target.img'");
}

TEST_F(NtfsCloneImages, KVEX_HOST_TOOLS_TEST(InnerNodeEntriesOfAForeignParentOrAStaleRecordAreDropped)) {
    const std::string source = Work + "/inner.img", target = Work + "/inner-target.img";
    ASSERT_EQ(NtfsShell("cp --sparse=always '" + Source + "' '" + source + "'"), 0);
    std::string names = NtfsShellOutput("python3 '" + Work + "/patch.py' '" + source + "' inner 2>&1");
    std::vector<std::string> dropped;
    for (size_t at = 0; at < names.size();) {
        size_t end = names.find('\n', at);
        if (end == std::string::npos) end = names.size();
        if (end > at) dropped.push_back(names.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(dropped.size(), 2u) << "two entries of inner nodes changed: " << names;
    NtfsCloneRun run = CloneNtfsImage(source, target, 160ull * 2048);
    ASSERT_EQ(run.Result, crOk);
    EXPECT_TRUE(run.WritesInside);
    std::string fix = NtfsShellOutput("ntfsfix -n '" + target + "' 2>&1");
    EXPECT_NE(fix.find("processed successfully"), std::string::npos) << fix;
    // Everything but the two files whose entries were dropped, the rest of their branches included.
    std::string expected;
    for (size_t at = 0; at < SourceListing.size();) {
        size_t end = SourceListing.find('\n', at);
        if (end == std::string::npos) end = SourceListing.size();
        std::string line = SourceListing.substr(at, end - at);
        bool gone = false;
        for (const std::string& d : dropped) gone = gone || line.rfind("F many/" + d + " ", 0) == 0;
        if (!gone) expected += line + "\n";
        at = end + 1;
    }
    std::string listing = List(target);
    if (!listing.empty() && listing.back() != '\n') listing += '\n';
    EXPECT_EQ(listing, expected);
    const std::string count = NtfsShellOutput("ntfsls '" + Source + "' -p /many | wc -l");
    EXPECT_EQ(std::stoul(NtfsShellOutput("ntfsls '" + target + "' -p /many | wc -l")) + 2, std::stoul(count))
        << "every entry of the directory but the two dropped";
    NtfsShell("rm -f '" + source + "' '" + target + "'");
}

TEST_F(NtfsCloneImages, KVEX_HOST_TOOLS_TEST(UnreadableIndexBuffersAndRecordsBehindInnerEntries)) {
    // An unreadable index buffer: the directory's index is built anew from the file names of its
    // records, and every file is still there. An unreadable record behind an inner-node entry: that
    // file alone is left out. Either way the clone ends with the disk's bad sectors reported.
    struct Volume {
        std::string image, listing;
        uint32_t sectorSize;
        uint64_t start;
        size_t neverCopiedAtRoot;  // page file, hibernation file, recycle bin
    };
    // The same on a volume of 4096-byte sectors (and records), with a smaller fill.
    Volume big{Work + "/source-4096.img", "", 4096, 256, 0};
    const std::string mnt = Work + "/src4096.mnt";
    ASSERT_EQ(NtfsShell("rm -f '" + big.image + "' && truncate -s 64M '" + big.image + "' && mkntfs -F -q -Q -s 4096 -c 4096 '" +
                        big.image + "' >/dev/null 2>&1 && mkdir -p '" + mnt + "' && ntfs-3g '" + big.image + "' '" + mnt +
                        "' && python3 -c \"import os, sys\nfor d, n in (('many', 2500), ('few', 40)):\n"
                        "    os.makedirs(os.path.join(sys.argv[1], d))\n    for i in range(n):\n"
                        "        open(os.path.join(sys.argv[1], d, 'entry_%05d_with_a_longer_name.txt' % i if d == 'many' "
                        "else 'f%02d.txt' % i), 'w').write('x' * i)\" '" + mnt + "'; rc=$?; umount '" + mnt + "'; exit $rc"),
              0);
    big.listing = List(big.image);
    const Volume volumes[] = {{Source, SourceListing, 512, 2048, 3}, big};
    struct Case { const char* what; const char* why; } cases[] = {
        {"leaf", "a leaf buffer of a directory with an inner level"},
        {"inner", "an inner-node buffer"},
        {"single", "the only buffer of a directory whose root points at it"},
        {"record", "the record behind an inner-node entry"},
    };
    for (const Volume& v : volumes) {
        SCOPED_TRACE(v.sectorSize);
        std::ifstream probe(v.image, std::ios::binary | std::ios::ate);
        const uint64_t sectors = uint64_t(probe.tellg()) / v.sectorSize;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.why);
            std::string located = NtfsShellOutput("python3 '" + Work + "/locate.py' '" + v.image + "' " + c.what + " 2>&1");
            uint64_t first = 0, count = 0;
            char name[300] = {};
            ASSERT_GE(std::sscanf(located.c_str(), "%llu %llu %299[^\n]", reinterpret_cast<unsigned long long*>(&first),
                                  reinterpret_cast<unsigned long long*>(&count), name),
                      2)
                << located;
            const std::string target = Work + "/unreadable-" + c.what + ".img";
            CloneWithBadSectors(v.image, target, sectors, v.sectorSize, v.start, first, count);
            if (HasFatalFailure()) return;
            std::string expected;
            const std::string lost = std::string("F many/") + name + " ";
            bool left = false;
            for (size_t at = 0; at < v.listing.size();) {
                size_t end = v.listing.find('\n', at);
                if (end == std::string::npos) end = v.listing.size();
                std::string line = v.listing.substr(at, end - at);
                if (*name && line.rfind(lost, 0) == 0) left = true;
                else expected += line + "\n";
                at = end + 1;
            }
            EXPECT_EQ(left, *name != 0) << "the file whose record is unreadable is in the source: " << name;
            std::string listing = List(target);
            if (!listing.empty() && listing.back() != '\n') listing += '\n';
            EXPECT_EQ(listing, expected);
            // The indexes are sound trees: every buffer in use reached once, names in order.
            for (const char* dir : {"/many", "/few", "/"}) {
                SCOPED_TRACE(dir);
                const std::string check = "python3 '" + Work + "/index.py' '";
                std::string want = NtfsShellOutput(check + v.image + "' " + dir + " 2>&1");
                ASSERT_EQ(want.rfind("ok ", 0), 0u) << want;
                // The lost file is missing from its folder; the root lacks the never-copied entries.
                size_t gone = *name && std::string(dir) == "/many" ? 1 : std::string(dir) == "/" ? v.neverCopiedAtRoot : 0;
                want = "ok " + std::to_string(std::stoul(want.substr(3)) - gone) + "\n";
                EXPECT_EQ(NtfsShellOutput(check + target + "' " + dir + " 2>&1"), want);
            }
            // Names are found by a lookup through the index (not only by a listing).
            for (const char* path : {"/many/entry_00000_with_a_longer_name.txt", "/many/entry_01500_with_a_longer_name.txt",
                                     "/few/f00.txt", "/few/f23.txt"})
                EXPECT_EQ(NtfsShell("ntfsinfo -F '" + std::string(path) + "' '" + target + "' >/dev/null 2>&1"), 0) << path;
            NtfsShell("rm -f '" + target + "'");
        }
    }
    NtfsShell("rm -f '" + big.image + "'");
}

TEST_F(NtfsCloneImages, KVEX_HOST_TOOLS_TEST(IndexBitmapInClustersOfItsOwn)) {
    // A directory whose index bitmap lies outside its record: copied as it is when it reads, and
    // when its sectors are bad the index is built anew into its buffers and the bitmap written
    // to match.
    const std::string image = Work + "/bitmap-out.img";
    ASSERT_EQ(NtfsShell("cp --sparse=always '" + Source + "' '" + image + "'"), 0);
    const std::string located = NtfsShellOutput("python3 '" + Work + "/bitmapout.py' '" + image + "' /many 2>&1");
    uint64_t first = 0, count = 0;
    ASSERT_EQ(std::sscanf(located.c_str(), "%llu %llu", reinterpret_cast<unsigned long long*>(&first),
                          reinterpret_cast<unsigned long long*>(&count)),
              2)
        << located;
    ASSERT_EQ(NtfsShell("ntfsinfo -F /many '" + image + "' | grep -A2 'BITMAP' | grep -q 'Resident:.*No'"), 0)
        << "the bitmap is outside the record";
    std::string fix = NtfsShellOutput("ntfsfix -n '" + image + "' 2>&1");
    ASSERT_NE(fix.find("processed successfully"), std::string::npos) << fix;
    ASSERT_EQ(List(image), SourceListing);
    const std::string check = "python3 '" + Work + "/index.py' '";
    const std::string want = NtfsShellOutput(check + image + "' /many 2>&1");
    ASSERT_EQ(want.rfind("ok ", 0), 0u) << want;
    const std::string target = Work + "/bitmap-out-target.img";
    for (uint64_t bad : {uint64_t(0), count}) {
        SCOPED_TRACE(bad ? "its sectors unreadable" : "readable");
        if (bad) {
            CloneWithBadSectors(image, target, 160ull * 2048, 512, 2048, first, bad);
            if (HasFatalFailure()) return;
        } else {
            NtfsCloneRun run = CloneNtfsImage(image, target, 160ull * 2048);
            ASSERT_EQ(run.Result, crOk);
            EXPECT_FALSE(run.BadSectors);
            fix = NtfsShellOutput("ntfsfix -n '" + target + "' 2>&1");
            EXPECT_NE(fix.find("processed successfully"), std::string::npos) << fix;
        }
        EXPECT_EQ(List(target), SourceListing);
        EXPECT_EQ(NtfsShellOutput(check + target + "' /many 2>&1"), want);
    }
    NtfsShell("rm -f '" + image + "' '" + target + "'");
}

TEST_F(NtfsCloneImages, KVEX_HOST_TOOLS_TEST(UnreadableBuffersOfSystemIndexes)) {
    // The indexes of the system files under bad sectors. The object-id index is made again from
    // the object ids of the records; the security indexes are copied as they are read (the lost
    // sectors as zeros). Neither fails the clone: it ends with the disk's bad sectors reported.
    const std::string image = Work + "/views.img", mnt = Work + "/views.mnt";
    ASSERT_EQ(NtfsShell("rm -f '" + image + "' && truncate -s 32M '" + image + "' && mkntfs -F -q -Q -c 4096 '" + image +
                        "' >/dev/null 2>&1 && mkdir -p '" + mnt + "' && ntfs-3g -o permissions '" + image + "' '" + mnt +
                        "' && python3 -c \"import os, sys, random\nrandom.seed(7)\nd = os.path.join(sys.argv[1], 'ids')\n"
                        "os.makedirs(d)\nfor i in range(300):\n    p = os.path.join(d, 'object_%03d.txt' % i)\n"
                        "    open(p, 'w').write('x' * i)\n    oid = random.randbytes(16 if i % 2 else 64)\n"
                        "    os.setxattr(p, 'system.ntfs_object_id', oid + bytes(64 - len(oid)))\n"
                        "    if i < 200: os.chown(p, 1000 + i, 1000 + i); os.chmod(p, 0o400 + i % 64)\" '" + mnt +
                        "'; rc=$?; umount '" + mnt + "'; exit $rc"),
              0);
    const std::string listing = List(image);
    ASSERT_NE(listing.find("ids/object_299.txt"), std::string::npos);
    const uint64_t sectors = 32ull * 2048;
    struct Case { const char* path; const char* index; bool rebuilt; } cases[] = {
        {"/$Extend/$ObjId", "$O", true},
        {"/$Secure", "$SII", false},
        {"/$Secure", "$SDH", false},
    };
    const std::string view = "python3 '" + Work + "/viewindex.py' '";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        const std::string args = std::string("' '") + c.path + "' '" + c.index + "' ";
        const std::string before = NtfsShellOutput(view + image + args + "check 2>&1");
        ASSERT_EQ(before.rfind("ok ", 0), 0u) << before;
        ASSERT_GE(std::stoul(before.substr(3)), c.rebuilt ? 300u : 100u) << "entries in the source's index";
        uint64_t first = 0, count = 0;
        const std::string located = NtfsShellOutput(view + image + args + "locate 2>&1");
        ASSERT_EQ(std::sscanf(located.c_str(), "%llu %llu", reinterpret_cast<unsigned long long*>(&first),
                              reinterpret_cast<unsigned long long*>(&count)),
                  2)
            << located;
        const std::string target = Work + "/views-target.img";
        CloneWithBadSectors(image, target, sectors, 512, 2048, first, count);
        if (HasFatalFailure()) return;
        EXPECT_EQ(List(target), listing);
        // Every object id of the source, in order, naming the same records; the birth ids that
        // only the lost buffer held are gone, all others kept.
        if (c.rebuilt) {
            const std::vector<std::string> want = Lines(before), got = Lines(NtfsShellOutput(view + target + args + "check 2>&1"));
            std::vector<std::string> lostKeys = Lines(located);
            lostKeys.erase(lostKeys.begin());
            ASSERT_FALSE(lostKeys.empty());
            ASSERT_EQ(got.size(), want.size());
            EXPECT_EQ(got[0], want[0]);
            size_t kept = 0;
            for (size_t i = 1; i < want.size(); ++i) {
                const bool lostHere = std::find(lostKeys.begin(), lostKeys.end(), want[i].substr(0, 32)) != lostKeys.end();
                // key, a space, then the reference (16 hex digits)
                EXPECT_EQ(got[i].substr(0, 49), want[i].substr(0, 49)) << "key and record";
                if (!lostHere) {
                    EXPECT_EQ(got[i], want[i]) << "birth ids of an entry outside the lost buffer";
                    ++kept;
                }
            }
            EXPECT_EQ(kept + lostKeys.size(), want.size() - 1);
        }
        NtfsShell("rm -f '" + target + "'");
    }
    NtfsShell("rm -f '" + image + "'");
}

TEST_F(NtfsCloneImages, KVEX_HOST_TOOLS_TEST(BootSectorOfAPartitionPastTwoTerabytes)) {
    // The boot sector's hidden-sectors field has 32 bits: a GPT partition at or past 2^32 sectors
    // gets 0 there (not known), never the low 32 bits of its start. The volume stays clean.
    const std::string image = Work + "/far-source.img", mnt = Work + "/far.mnt";
    ASSERT_EQ(NtfsShell("rm -f '" + image + "' && truncate -s 24M '" + image + "' && mkntfs -F -q -Q -c 4096 '" + image +
                        "' >/dev/null 2>&1 && mkdir -p '" + mnt + "' && ntfs-3g '" + image + "' '" + mnt +
                        "' && mkdir '" + mnt + "/dir' && for i in $(seq 1 40); do echo \"file $i\" > '" + mnt +
                        "/dir/file'$i.txt; done; rc=$?; umount '" + mnt + "'; exit $rc"),
              0);
    const std::string listing = List(image);
    const uint64_t sectors = 24ull * 2048;
    struct Case { uint64_t start; uint32_t hidden; } cases[] = {
        {(1ull << 32) - 2048 * 8, 0xFFFFC000u},  // a start the field holds, the end past 2^32
        {(1ull << 32) + 2048, 0},
        {(3ull << 32) + 4096, 0},  // low 32 bits 4096: a plausible place, and wrong
    };
    const std::string far = Work + "/far.img", part = Work + "/far-part.img";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        const uint64_t diskSectors = c.start + sectors + 2048;
        ASSERT_EQ(NtfsShell("rm -f '" + far + "' && truncate -s " + std::to_string(diskSectors * 512) + " '" + far +
                            "' && sgdisk -a 1 -n 1:" + std::to_string(c.start) + ":" + std::to_string(c.start + sectors - 1) +
                            " -t 1:0700 '" + far + "' >/dev/null"),
                  0);
        clImageDisk disk(far);
        ASSERT_TRUE(disk.IsOpen());
        NtfsCloneRun run = CloneNtfsImage(image, Work + "/far-unused.img", sectors, 512, 2048, [&](clNtfsDriveFoldersClone& clone) {
            static_cast<clFixedDiskDriveWrite*>(clone.Process->Target)->SetTarget(&disk, c.start, sectors);
        });
        ASSERT_EQ(run.Result, crOk);
        EXPECT_GT(disk.Writes, 0);
        EXPECT_EQ(disk.LastWriteFirst, c.start) << "the boot sector last";
        ASSERT_EQ(NtfsShell("dd if='" + far + "' of='" + part + "' bs=512 skip=" + std::to_string(c.start) + " count=" +
                            std::to_string(sectors) + " status=none"),
                  0);
        std::ifstream in(part, std::ios::binary);
        std::vector<uint8_t> boot(512);
        in.read(reinterpret_cast<char*>(boot.data()), 512);
        EXPECT_EQ(LoadLe32(&boot[28]), c.hidden) << "hidden sectors";
        EXPECT_EQ(LoadLe16(&boot[26]), 255u) << "heads";
        std::string fix = NtfsShellOutput("ntfsfix -n '" + part + "' 2>&1");
        EXPECT_NE(fix.find("processed successfully"), std::string::npos) << fix;
        EXPECT_EQ(fix.find("FAILED"), std::string::npos) << fix;
        EXPECT_EQ(List(part), listing);
        EXPECT_EQ(NtfsShell("sgdisk -v '" + far + "' | grep -q 'No problems found'"), 0) << "the table is untouched";
    }
    NtfsShell("rm -f '" + image + "' '" + far + "' '" + part + "' '" + Work + "/far-unused.img'");
}

TEST_F(NtfsCloneImages, KVEX_HOST_TOOLS_TEST(TooSmallTargetFailsBeforeWriting)) {
    // 4 MiB cannot take the used clusters of the source.
    NtfsCloneRun run = CloneNtfsImage(Source, Work + "/small.img", 4ull * 2048);
    EXPECT_EQ(run.Result, crWriteFailed);
    EXPECT_EQ(NtfsShellOutput("head -c 512 '" + Work + "/small.img' | tr -d '\\0' | wc -c"), "0\n");
}

// Volumes with clusters of 128 KiB to 2 MiB, as Windows formats them: the sectors-per-cluster byte
// is a count up to 0x80 and 2^(256 - v) above. Each is cloned onto a partition of its own size and
// onto the smallest one the layout plan measures for it.
const char* kLargeClusterFill = R"PY(
import os, sys
root = sys.argv[1]
def w(path, data):
    with open(os.path.join(root, path), 'wb') as f: f.write(data)
os.makedirs(os.path.join(root, 'dir/sub'))
for i in range(400):
    w('dir/an_entry_with_a_name_%04d.txt' % i, b'e' * (i % 300))
w('dir/sub/deep.txt', b'deep' * 100)
w('small.txt', b'small file')
w('two_clusters.bin', bytes(range(256)) * (int(sys.argv[2]) // 128 + 7))
f1 = open(os.path.join(root, 'fragmented.bin'), 'wb'); f2 = open(os.path.join(root, 'filler.bin'), 'wb')
for i in range(3):
    f1.write(bytes([i + 1]) * int(sys.argv[2]) + b'tail'); f1.flush(); os.fsync(f1.fileno())
    f2.write(b'f' * 4096); f2.flush(); os.fsync(f2.fileno())
    f2.close(); f2 = open(os.path.join(root, 'filler%d.bin' % i), 'wb')
f1.close(); f2.close()
os.remove(os.path.join(root, 'filler.bin'))
)PY";

TEST(NtfsLargeClusters, KVEX_HOST_TOOLS_TEST(LargeClustersKeepTheirSizeAndCoding)) {
    const std::string work = NtfsWorkFolder("ntfs_large_clusters");
    ASSERT_TRUE(NtfsToolsUsable(work)) << "mkntfs, ntfs-3g or a FUSE mount is not available";
    std::ofstream(work + "/fill.py") << kLargeClusterFill;
    std::ofstream(work + "/list.py") << kListScript;
    auto list = [&](const std::string& image) {
        const std::string mnt = image + ".mnt";
        NtfsShell("mkdir -p '" + mnt + "'");
        if (NtfsShell("ntfs-3g -o ro,streams_interface=xattr '" + image + "' '" + mnt + "' 2>/dev/null") != 0)
            return std::string("mount failed");
        std::string listing = NtfsShellOutput("python3 '" + work + "/list.py' '" + mnt + "'");
        NtfsShell("umount '" + mnt + "'");
        return listing;
    };
    struct Case { uint32_t cluster, sector; uint8_t code; } cases[] = {
        {131072, 512, 0xF8},  {262144, 512, 0xF7},  {524288, 512, 0xF6}, {1048576, 512, 0xF5},
        {2097152, 512, 0xF4}, {2097152, 4096, 0xF7}, {131072, 4096, 0x20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cluster) + " byte clusters, " + std::to_string(c.sector) + " byte sectors");
        const std::string source = work + "/source.img", mnt = work + "/src.mnt";
        const uint64_t bytes = 64ull << 20, sectors = bytes / c.sector, start = (1u << 20) / c.sector;
        ASSERT_EQ(NtfsShell("rm -f '" + source + "' && truncate -s " + std::to_string(bytes) + " '" + source +
                            "' && mkntfs -F -q -Q -s " + std::to_string(c.sector) + " -c " + std::to_string(c.cluster) +
                            " '" + source + "' >/dev/null 2>&1 && mkdir -p '" + mnt + "' && ntfs-3g '" + source + "' '" +
                            mnt + "' && python3 '" + work + "/fill.py' '" + mnt + "' " + std::to_string(c.cluster) +
                            "; rc=$?; umount '" + mnt + "'; exit $rc"),
                  0);
        std::vector<uint8_t> boot(512);
        std::ifstream(source, std::ios::binary).read(reinterpret_cast<char*>(boot.data()), 512);
        ASSERT_EQ(boot[13], c.code) << "the tool's coding";
        const std::string listing = list(source);
        ASSERT_NE(listing.find("F fragmented.bin"), std::string::npos) << listing;
        ASSERT_NE(listing.find("an_entry_with_a_name_0399"), std::string::npos);
        const std::string sourceHash = NtfsShellOutput("sha256sum < '" + source + "'");

        clMemStorage measured(sectors, c.sector);
        ASSERT_TRUE(measured.LoadFile(source));
        VolumeUse use;
        ASSERT_TRUE(MeasureVolume(&measured, 0, sectors, use));
        EXPECT_EQ(use.ClusterBytes, c.cluster);
        const uint64_t minimum = GetMinimumVolumeBytes(use, c.sector) / c.sector;
        ASSERT_GT(minimum, 0u);
        EXPECT_LE(minimum, sectors);
        for (uint64_t targetSectors : {sectors, minimum}) {
            SCOPED_TRACE(targetSectors);
            const std::string target = work + "/target.img";
            NtfsCloneRun run = CloneNtfsImage(source, target, targetSectors, c.sector, start);
            ASSERT_EQ(run.Result, crOk);
            EXPECT_EQ(run.Snapshot, clNtfsSnapshot::soWhole);
            EXPECT_TRUE(run.WritesInside);
            EXPECT_EQ(run.SourceWrites, 0u);
            std::vector<uint8_t> cloned(512);
            std::ifstream(target, std::ios::binary).read(reinterpret_cast<char*>(cloned.data()), 512);
            EXPECT_EQ(cloned[13], c.code) << "the cluster size and its coding stay";
            EXPECT_EQ(cloned[64], boot[64]);
            EXPECT_EQ(cloned[68], boot[68]);
            std::string fix = NtfsShellOutput("ntfsfix -n '" + target + "' 2>&1");
            EXPECT_NE(fix.find("processed successfully"), std::string::npos) << fix;
            EXPECT_EQ(fix.find("FAILED"), std::string::npos) << fix;
            EXPECT_EQ(list(target), listing);
        }
        EXPECT_EQ(NtfsShellOutput("sha256sum < '" + source + "'"), sourceHash);
    }
    NtfsShell("rm -rf '" + work + "'");
}

}  // namespace
