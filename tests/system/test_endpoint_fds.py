"""The socket endpoints leave no descriptor open: a program that runs every
descriptor path of an endpoint (sent, owned, failed send, never sent,
received and unread, released with a write scheduled, force-closed) runs
under valgrind --track-fds=yes, which lists each descriptor still open at
exit with the place that opened it."""

import os
import re
import subprocess
import unittest

from sandbox import build_dir


class EndpointDescriptors(unittest.TestCase):
    def test_no_descriptor_left_open(self):
        prog = os.path.join(build_dir(), "plainprogs", "endpoint_fds")
        r = subprocess.run(["valgrind", "--track-fds=yes", "--error-exitcode=99", prog],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                           close_fds=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("done", r.stdout)
        # Each open descriptor is a block: "Open file descriptor N: ...", then
        # either "<inherited from parent>" or the stack that opened it.
        blocks = re.findall(r"Open file descriptor (\d+):[^\n]*\n==\d+==\s+(\S[^\n]*)", r.stderr)
        self.assertTrue(re.search(r"FILE DESCRIPTORS: \d+ open", r.stderr), r.stderr)
        leaked = [fd for fd, first in blocks if first != "<inherited from parent>"]
        self.assertEqual(leaked, [], r.stderr)


if __name__ == "__main__":
    unittest.main()
