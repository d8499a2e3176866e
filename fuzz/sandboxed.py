#!/usr/bin/env python3
"""Runs a command inside a test sandbox (tests/system/sandbox.py) with the
stand-in daemon in its instant mode, so that the fuzz targets that reach a
scan find an installation and a daemon that answers, as the agents would.
Standard output and error pass through; the exit status is the command's.

    python3 fuzz/sandboxed.py BUILD_DIR COMMAND [ARG ...]

BUILD_DIR is the build that holds the stand-in daemon.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))


def main():
    os.environ["TOLVA_BUILD_DIR"] = os.path.abspath(sys.argv[1])
    from sandbox import Sandbox

    with Sandbox() as sb:
        sb.start_daemon(args=["--instant"])
        p = sb.spawn(sys.argv[2:], stdout=None, stderr=None)
        rc = p.wait(timeout=None)
    sys.exit(rc)


if __name__ == "__main__":
    main()
