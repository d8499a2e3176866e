"""A real engine's view of the bytes the stand-in daemon was handed, where
the stand-in's own verdict cannot tell (it reads no coding): the daemon
keeps a copy of each HOP object (its request log names it as `kept`), and
clamscan, with a database of one signature (the EICAR test file), scans
that copy, archives and codings it knows decoded."""

import os

from http_agent import EICAR

KEPT = "/run/sandbox/kept"
SIGNATURES = "/run/sandbox/eicar.ndb"


def keep_objects(sb):
    """From now on the sandbox's daemon keeps every HOP object; undone by
    set_control({}) on the daemon."""
    sb.write(SIGNATURES, b"Tolva-Test-Eicar:0:*:%s\n" % EICAR.hex().encode())
    os.makedirs(sb.path(KEPT), exist_ok=True)
    sb.daemon.set_control({"keep_dir": KEPT})


def engine_finds(sb, kept):
    """Whether clamscan finds the EICAR test file in the kept object (a
    path inside the sandbox); a failure of clamscan itself raises."""
    r = sb.run(["clamscan", "--no-summary", "-d", SIGNATURES, kept], timeout=60)
    if r.returncode not in (0, 1):
        raise AssertionError("clamscan failed: %r" % (r.stdout + r.stderr))
    return r.returncode == 1
