"""A real engine's view of what the stand-in daemon was handed: the stand-in
keeps the bytes of every object it reads (its keep_dir control) and names
the copy in its request log, and clamscan, with a database of one signature
(the EICAR test file), tells whether it finds the file in them."""

import contextlib
import json
import os

from http_origin import EICAR

KEPT = "/run/sandbox/kept"
SIGNATURES = "/run/sandbox/eicar.ndb"


@contextlib.contextmanager
def keeping(sb):
    """For the body of the with, the daemon keeps what it reads."""
    sb.write(SIGNATURES, b"Tolva-Test-Eicar:0:*:%s\n" % EICAR.hex().encode())
    os.makedirs(sb.path(KEPT), exist_ok=True)
    sb.daemon.set_control({"keep_dir": KEPT})
    try:
        yield
    finally:
        sb.daemon.set_control({})


def kept_copies(hops, path):
    """The copies kept of the objects of these HOP requests whose display
    name ends with path (None where none was kept)."""
    return [h["extra"].get("kept") for h in hops if h["items"].get("display", "").endswith(path)]


def clamscan(sb, path):
    """clamscan on the file with the one signature: exit status 1 when it
    finds the EICAR test file, 0 when not."""
    return sb.run(["clamscan", "--no-summary", "-d", SIGNATURES, path], timeout=60)


# coded_origin.py's gzip, zlib-form deflate and raw deflate bodies, each
# with and without the EICAR test file: (coding, path, whether it holds it).
CODED_ROWS = tuple((codings, "/coded/%s/20000%s" % (codings, "/eicar" if eicar else ""), eicar)
                   for codings in ("gzip", "deflate", "rawdeflate") for eicar in (True, False))


def check_coded_bodies(case, sb, fetch, hops, rows=CODED_ROWS):
    """A real engine reads what the daemon is handed of coded bodies (rows
    of coding, path, whether the body holds the EICAR test file):
    fetch(path) -> (status, text shown on a failure) must give 200 (the
    stand-in reads the bytes as they are, so it lets the coded body pass),
    the daemon must have been handed the object once (hops() -> the HOP
    requests so far), and clamscan must find the file in those bytes exactly
    when the body holds it."""
    with keeping(sb):
        for codings, path, eicar in rows:
            with case.subTest(coding=codings, path=path):
                before = len(hops())
                status, text = fetch(path)
                case.assertEqual(status, 200, text)
                kept = kept_copies(hops()[before:], path)
                case.assertEqual(len(kept), 1, text)
                case.assertTrue(kept[0], json.dumps(hops()[-1]))
                r = clamscan(sb, kept[0])
                case.assertEqual(r.returncode, 1 if eicar else 0, r.stdout + r.stderr)
