"""The layering check (layering.py): the tree passes, and each kind of wrong
include planted in a small tree of the same shape is found."""
import os
import tempfile
import unittest

import layering

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")

# The files of a small tree: every directory the check knows.
TREE = {
    "lib/platform/buffer.h": "",
    "lib/log/log.h": '#include "platform/buffer.h"\n',
    "lib/misc/startup.h": '#include "log/log.h"\n',
    "lib/agent/daemon.h": '#include "misc/startup.h"\n',
    "agents/tolva_a/a.h": '#include "agent/daemon.h"\n',
    "agents/tolva_b/b.h": "",
    "http_server/http_dll/http/msg.h": '#include "platform/buffer.h"\n',
    "standins/tolva_daemon/state.h": '#include "platform/buffer.h"\n',
    "tests/unit/t.cpp": '#include "tolva_a/a.h"\n#include "state.h"\n',
}


def plant(files):
    d = tempfile.TemporaryDirectory()
    for name, text in {**TREE, **files}.items():
        path = os.path.join(d.name, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    return d


class Layering(unittest.TestCase):
    def test_the_tree_keeps_its_layers(self):
        self.assertEqual(layering.check(TOP), [])

    def test_each_wrong_include_is_found(self):
        cases = [
            ("lib/platform/x.cpp", '#include "log/log.h"', "lib/platform is below lib/log"),
            ("lib/log/x.cpp", '#include "misc/startup.h"', "lib/log is below lib/misc"),
            ("lib/misc/x.cpp", '#include "agent/daemon.h"', "lib/misc is below lib/agent"),
            ("lib/agent/x.cpp", '#include "tolva_a/a.h"', "a library includes no program"),
            ("http_server/http_dll/x.cpp", '#include "tolva_a/a.h"', "HTTP server library includes no program"),
            ("agents/tolva_b/x.cpp", '#include "tolva_a/a.h"', "no other program's directory"),
            ("agents/tolva_b/y.cpp", '#include "../tolva_a/a.h"', "no other program's directory"),
            ("agents/tolva_a/x.cpp", '#include "state.h"', "only tests include a stand-in"),
        ]
        for name, line, why in cases:
            with self.subTest(name=name, line=line), plant({name: line + "\n"}) as top:
                faults = layering.check(top)
                self.assertEqual(len(faults), 1, faults)
                self.assertTrue(faults[0].startswith(name + ":1: "), faults)
                self.assertIn(why, faults[0])
        # The small tree itself is clean: tests may include anything.
        with plant({}) as top:
            self.assertEqual(layering.check(top), [])


if __name__ == "__main__":
    unittest.main()
