#!/usr/bin/env python3
"""Counts one CTest run: passed, failed and skipped tests, with the reason of every skip.

    test_results.py LABEL CONSOLE-LOG [LastTest.log]

A test is skipped when CTest says so (SKIP_RETURN_CODE, disabled) or when it passed while its
output shows a googletest skip ("[  SKIPPED ] Suite.Name"). Prints "counts P F S" and then one
"skip LABEL NAME: REASON" line per skipped test.
"""
import re
import sys

label, console = sys.argv[1], sys.argv[2]
detail = sys.argv[3] if len(sys.argv) > 3 else None

status = {}
line_re = re.compile(r'^\s*\d+/\d+ Test +#\d+: (\S+) \.*\s*(\*{3})?(.*?)\s+[\d.]+ sec\s*$')
for line in open(console, errors='replace'):
    m = line_re.match(line)
    if m:
        status[m.group(1)] = m.group(3).strip()

outputs = {}
if detail:
    try:
        text = open(detail, errors='replace').read()
    except OSError:
        text = ''
    for m in re.finditer(r'^\d+/\d+ Test: (\S+)\n.*?^Output:\n-+\n(.*?)^<end of output>', text, re.S | re.M):
        outputs[m.group(1)] = m.group(2)


def gtest_skips(out):
    """(name, reason) of every googletest case that skipped."""
    found = []
    reason = []
    collecting = False
    for line in out.splitlines():
        if line.startswith('[ RUN      ]'):
            reason, collecting = [], False
        elif re.search(r': Skipped$', line):
            collecting = True
        elif line.startswith('[  SKIPPED ]'):
            m = re.match(r'\[  SKIPPED \] (\S+\.\S+) \(', line)
            if m:
                found.append((m.group(1), ' '.join(r for r in reason if r).strip() or 'skipped'))
            reason, collecting = [], False
        elif collecting:
            reason.append(line.strip())
    return found


def script_reason(out):
    lines = [l.strip() for l in out.splitlines() if l.strip()]
    for l in lines:
        if re.search(r'\bskip', l, re.I):
            return l
    return lines[-1] if lines else 'no output'


passed = failed = 0
skips = []
for name, st in status.items():
    out = outputs.get(name, '')
    if st == 'Passed':
        cases = gtest_skips(out)
        if cases:
            skips.append((name, '; '.join('%s: %s' % c for c in cases)))
        else:
            passed += 1
    elif st.startswith('Skipped') or 'Disabled' in st:
        skips.append((name, script_reason(out)))
    else:
        failed += 1

print('counts %d %d %d' % (passed, failed, len(skips)))
for name, reason in skips:
    print('skip %s %s: %s' % (label, name, reason.replace('\n', ' ')[:400]))
