"""Runs system tests as CTest does: python3 runtest.py test_x [test_x.Case...]
is unittest's verbose run of them, with an exit status CTest tells apart:
0 when every test passed, 1 when one failed, and SKIPPED_STATUS (the system
tests' SKIP_RETURN_CODE) when the rest passed but a test was skipped for a
peer that is not installed, so that CTest counts the entry as skipped, not
passed. With CI set such a skip fails the run: scripts/setup installs every
peer, so on CI a missing one is an error."""

import os
import sys
import unittest

from sandbox import PEER_MISSING, SKIPPED_STATUS


def status(result, ci):
    """The exit status of a finished run."""
    if not result.wasSuccessful():
        return 1
    missing = sorted({why[len(PEER_MISSING):] for _, why in result.skipped if why.startswith(PEER_MISSING)})
    if not missing:
        return 0
    print("Peers not installed: %s" % "; ".join(missing), file=sys.stderr)
    if ci:
        print("CI is set: every peer must be installed (scripts/setup)", file=sys.stderr)
        return 1
    return SKIPPED_STATUS


if __name__ == "__main__":
    run = unittest.main(module=None, argv=[sys.argv[0], "-v"] + sys.argv[1:], exit=False)
    sys.exit(status(run.result, bool(os.environ.get("CI"))))
