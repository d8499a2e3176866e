"""runtest.py, which CTest runs for every system test module: the exit status
of a run whose tests passed, failed, were skipped for a peer that is not
installed (the skip status CTest counts, or a failure with CI set) or were
skipped for another reason (a pass)."""

import os
import subprocess
import sys
import tempfile
import unittest

from sandbox import SKIPPED_STATUS

HERE = os.path.dirname(os.path.abspath(__file__))
HEAD = "import unittest\nfrom sandbox import needs_peers, require_peers\n\n\nclass T(unittest.TestCase):\n"
PASSES = "    def test_passes(self):\n        pass\n"
FAILS = "    def test_fails(self):\n        self.fail('broken')\n"
NO_PEER = "    @needs_peers(here=True, gone=False)\n    def test_no_peer(self):\n        self.fail('ran')\n"
NO_PEER_INSIDE = "    def test_no_peer_inside(self):\n        require_peers(gone=False)\n        self.fail('ran')\n"
PEER_HERE = "    def test_peer_here(self):\n        require_peers(here=True)\n"
OTHER_SKIP = "    def test_other_skip(self):\n        self.skipTest('no such kernel feature')\n"


class TestRunTest(unittest.TestCase):
    def test_exit_status_by_outcome(self):
        # (the module's tests, CI set, the status)
        cases = [
            (PASSES + PEER_HERE, False, 0),
            (PASSES + FAILS, False, 1),
            (PASSES + NO_PEER, False, SKIPPED_STATUS),
            (PASSES + NO_PEER_INSIDE, False, SKIPPED_STATUS),
            (PASSES + NO_PEER, True, 1),
            (NO_PEER_INSIDE, True, 1),
            (NO_PEER + FAILS, False, 1),
            (PASSES + OTHER_SKIP, False, 0),
            (PASSES + OTHER_SKIP, True, 0),
        ]
        with tempfile.TemporaryDirectory() as top:
            for n, (tests, ci, want) in enumerate(cases):
                with self.subTest(tests=tests, ci=ci):
                    name = "runtest_case_%d" % n
                    with open(os.path.join(top, name + ".py"), "w") as f:
                        f.write(HEAD + tests)
                    env = {k: v for k, v in os.environ.items() if k != "CI"}
                    env.update(PYTHONPATH=top, PYTHONDONTWRITEBYTECODE="1", **({"CI": "1"} if ci else {}))
                    r = subprocess.run([sys.executable, os.path.join(HERE, "runtest.py"), name], env=env,
                                       capture_output=True, timeout=60)
                    err = r.stderr.decode(errors="replace")
                    self.assertEqual(r.returncode, want, err)
                    if NO_PEER in tests and want != 1:
                        self.assertIn("Peers not installed: gone", err)


if __name__ == "__main__":
    unittest.main()
