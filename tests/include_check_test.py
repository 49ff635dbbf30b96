#!/usr/bin/env python3
"""Cases of tools/include_check.py: fixture trees that keep or break the layer table, and a copy of
the real tree with one include that climbs a layer."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHECK = os.path.join(ROOT, "tools", "include_check.py")


def run_check(tree):
    result = subprocess.run([sys.executable, CHECK, tree], capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


def write(tree, path, text):
    full = os.path.join(tree, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write(text)


# Files every fixture starts from: one allowed include per kind of edge.
BASE = {
    "platform/hw/hardware.h": "#pragma once\n",
    "winsupport/text.h": '#pragma once\n#include "platform/hw/hardware.h"\n',
    "winsupport/message_numbers.h": "#pragma once\n",
    "devices/dock.cpp": '#include "devices/dock.h"\n#include "winsupport/text.h"\n',
    "devices/dock.h": "#pragma once\n",
    "clone/step_user.cpp": '#include "devices/dock.h"\n',
    "common/msg_list.h": '#pragma once\n#include "winsupport/text.h"\n',
    "controls/msg_dialog_win.cpp": '#include "common/msg_list.h"\n',
    "app/page_main_win.cpp": '#include "clone/step_user.h"\n#include "controls/msg_dialog_win.h"\n',
    "uninstall/form_win.cpp": '#include "common/msg_list.h"\n#include "controls/msg_dialog_win.h"\n',
    "sim/machine.cpp": '#include "platform/hw/hardware.h"\n#include "winsupport/text.h"\n',
    "resources/replikon.rc": '#include "winsupport/message_numbers.h"\n#include "replikon_bitmaps.rc"\n',
    "tests/dock_test.cpp": '#include "app/page_main_win.h"\n#include "sim/machine.h"\n#include "support/mem.h"\n',
    "tests/support/mem.h": "#pragma once\n",
}

# (case, file, added text, expected exit code, text the report must hold)
CASES = [
    ("allowed tree", None, "", 0, "every include allowed"),
    ("devices reaches into clone", "devices/dock.cpp", '#include "clone/step.h"\n', 1,
     'devices/dock.cpp:3: devices -> clone not allowed "clone/step.h"'),
    ("controls reaches into app", "controls/msg_dialog_win.cpp", '#include "app/msg_list.h"\n', 1,
     'controls/msg_dialog_win.cpp:2: controls -> app not allowed "app/msg_list.h"'),
    ("uninstaller reaches into app", "uninstall/form_win.cpp", '#include "app/page.h"\n', 1,
     'uninstall/form_win.cpp:3: uninstall -> app not allowed "app/page.h"'),
    ("support library reaches into devices", "winsupport/text.h", '#include "devices/dock.h"\n', 1,
     'winsupport/text.h:3: winsupport -> devices not allowed "devices/dock.h"'),
    ("simulator reaches into the forms", "sim/machine.cpp", '#include "platform/forms/forms_win.h"\n', 1,
     'sim/machine.cpp:3: sim -> platform/forms not allowed "platform/forms/forms_win.h"'),
    ("hardware seam reaches up", "platform/hw/hardware.h", '  #  include "winsupport/text.h"\n', 1,
     'platform/hw/hardware.h:2: platform/hw -> winsupport not allowed "winsupport/text.h"'),
    ("library reaches into the tests", "common/msg_list.h", '#include "tests/support/mem.h"\n', 1,
     'common/msg_list.h:3: common -> tests not allowed "tests/support/mem.h"'),
    ("resources reach into app", "resources/replikon.rc", '#include "app/page.h"\n', 1,
     'resources/replikon.rc:3: resources -> app not allowed "app/page.h"'),
    ("unknown folder", "clone/step_user.cpp", '#include "extra/thing.h"\n', 1,
     'clone/step_user.cpp:2: clone -> unknown folder "extra/thing.h"'),
]


class IncludeCheckCases(unittest.TestCase):
    def test_fixture_cases(self):
        for name, path, added, code, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tree:
                for p, text in BASE.items():
                    write(tree, p, text + (added if p == path else ""))
                rc, out = run_check(tree)
                self.assertEqual(rc, code, out)
                self.assertIn(expected, out)
                if code:
                    self.assertEqual(sum(1 for line in out.splitlines() if "not allowed" in line or "unknown folder" in line), 1, out)

    def test_empty_tree_fails(self):
        with tempfile.TemporaryDirectory() as tree:
            rc, out = run_check(tree)
            self.assertEqual(rc, 1, out)
            self.assertIn("no source files", out)

    def test_copy_of_the_tree_with_an_upward_include(self):
        with tempfile.TemporaryDirectory() as tree:
            for top in ("app", "clone", "common", "controls", "devices", "platform", "resources", "sim",
                        "tests", "uninstall", "winsupport"):
                shutil.copytree(os.path.join(ROOT, top), os.path.join(tree, top),
                                ignore=shutil.ignore_patterns("*.bmp", "*.ico", "*.png", "*.bin"))
            rc, out = run_check(tree)
            self.assertEqual(rc, 0, out)
            target = os.path.join(tree, "devices", "dock.cpp")
            with open(target) as f:
                lines = f.read().split("\n")
            lines.insert(1, '#include "app/page_main_win.h"')
            with open(target, "w") as f:
                f.write("\n".join(lines))
            rc, out = run_check(tree)
            self.assertEqual(rc, 1, out)
            self.assertIn('devices/dock.cpp:2: devices -> app not allowed "app/page_main_win.h"', out)


if __name__ == "__main__":
    unittest.main()
