"""The soak's own tests: its count of the copies against the senders'
records, what it takes for a leak, its sending MTA against a scripted
server (a 4xx and a lost connection send the same message again, and the
copy a cut left is counted apart), which ends of the agent fail the soak,
and the negative control: a rig that lets mail through unscanned while the
milter is down makes the soak fail.

    cd bench/soak && TOLVA_BUILD_DIR=.../build/asan python3 -m unittest -v test_soak

(CTest runs it as soak.selftest, through tests/system/runtest.py.)
"""

import os
import random
import re
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "system"))
sys.path.insert(0, os.path.join(TOP, "bench"))
sys.path.insert(0, HERE)

import rigs  # noqa: E402
import soaklib  # noqa: E402
from sender import Sender  # noqa: E402
from sandbox import installed, needs_peers  # noqa: E402
from soaklib import ACCEPTED, CUT, DEFERRED, REFUSED, Usage  # noqa: E402


def copy_of(msg, how):
    """A delivered copy of msg: as a hop stores it (LF line ends, a header
    of its own added), with the clean marker cut out, or changed."""
    text = msg.text
    if how == "cleaned":
        text = text.replace(soaklib.CLEAN_MARKER, b"")
    elif how == "changed":
        text = text + b"one more line\r\n"
    return soaklib.parse_copy(b"Received: from hop\n" + text.replace(b"\r\n", b"\n"))


class Tally(unittest.TestCase):
    # (case, [(kind, attempts, copies)], figures other than 0)
    CASES = [
        ("taken, delivered once", [("clean", [ACCEPTED], ["stored"])], {"sent": 1, "accepted": 1}),
        ("taken, never delivered", [("clean", [ACCEPTED], [])], {"sent": 1, "accepted": 1, "lost": 1}),
        ("deferred, then taken", [("large", [DEFERRED, ACCEPTED], ["stored"])],
         {"sent": 1, "accepted": 1, "deferred then delivered": 1}),
        ("cut after its end, sent again: the first copy counted apart", [("clean", [CUT, ACCEPTED], ["stored"] * 2)],
         {"sent": 1, "accepted": 1, "deferred then delivered": 1, "cut copies": 1}),
        ("taken once, delivered twice", [("clean", [ACCEPTED], ["stored"] * 2)],
         {"sent": 1, "accepted": 1, "duplicated": 1}),
        ("a 4xx whose copy arrived all the same is no cut", [("clean", [CUT, DEFERRED, ACCEPTED], ["stored"] * 3)],
         {"sent": 1, "accepted": 1, "deferred then delivered": 1, "cut copies": 1, "duplicated": 1}),
        ("cut, then refused: the cut's copy", [("clean", [CUT, REFUSED], ["stored"])],
         {"sent": 1, "refused": 1, "refused clean": 1, "cut copies": 1}),
        ("infected, refused", [("infected", [DEFERRED, REFUSED], [])], {"sent": 1, "refused": 1}),
        ("infected, taken and delivered", [("infected", [ACCEPTED], ["stored"])],
         {"sent": 1, "accepted": 1, "infected delivered": 1}),
        ("infected, refused, its cut copy delivered", [("infected", [CUT, REFUSED], ["stored"])],
         {"sent": 1, "refused": 1, "cut copies": 1, "infected delivered": 1}),
        ("deferred to the end", [("clean", [DEFERRED, CUT], [])], {"sent": 1, "never taken": 1}),
        ("a body changed on the way", [("clean", [ACCEPTED], ["changed"])],
         {"sent": 1, "accepted": 1, "bodies that differ": 1}),
        ("cleaned as asked", [("cleaned", [ACCEPTED], ["cleaned"])],
         {"sent": 1, "accepted": 1, "cleaned": 1, "cleaned as asked": 1}),
        ("delivered with its marker", [("cleaned", [ACCEPTED], ["stored"])],
         {"sent": 1, "accepted": 1, "cleaned": 1, "bodies that differ": 1}),
        ("never offered", [("clean", [], ["stored"])], {}),
    ]

    def test_figures(self):
        rnd = soaklib.new_random(1)
        for case, rows, want in self.CASES:
            with self.subTest(case):
                messages, attempts, copies = {}, {}, []
                for n, (kind, tries, how) in enumerate(rows):
                    m = soaklib.make_message("t", n, rnd, kind=kind)
                    messages[m.id], attempts[m.id] = m, list(tries)
                    copies += [copy_of(m, h) for h in how]
                got = soaklib.tally(messages, attempts, copies)
                self.assertEqual({k: v for k, v in got.items() if v}, want)

    def test_copy_of_no_message(self):
        m = soaklib.make_message("t", 1, soaklib.new_random(2), kind="clean")
        stray = soaklib.parse_copy(b"Subject: notice\n\n" + soaklib.EICAR + b"\n")
        got = soaklib.tally({m.id: m}, {m.id: [ACCEPTED]}, [copy_of(m, "stored"), stray])
        self.assertEqual((got["copies of no message"], got["infected delivered"], got["lost"]), (1, 1, 0))


class Leaks(unittest.TestCase):
    # (case, before, after, pool, (descriptors, KiB))
    CASES = [
        ("as before", Usage(10, 1, 5000, None), Usage(10, 1, 5000, None), 6, (0, 0)),
        ("more kept daemon connections, within the pool", Usage(10, 1, 5000, None), Usage(15, 6, 5000, None), 6,
         (0, 0)),
        ("daemon connections beyond the pool", Usage(10, 1, 5000, None), Usage(20, 11, 5000, None), 6, (5, 0)),
        ("a spool file held", Usage(10, 1, 5000, None), Usage(11, 1, 5000, None), 6, (1, 0)),
        ("fewer kept connections hide no held file", Usage(12, 3, 5000, None), Usage(11, 1, 5000, None), 6, (1, 0)),
        ("memory within the slack", Usage(10, 1, 5000, None), Usage(10, 1, 5000 + (64 << 10), None), 6, (0, 0)),
        ("memory beyond the slack", Usage(10, 1, 5000, None), Usage(10, 1, 5010 + (64 << 10), None), 6, (0, 10)),
        ("memory of a large agent doubled", Usage(10, 1, 100 << 10, None), Usage(10, 1, (200 << 10) + 1, None), 6,
         (0, 1)),
    ]

    def test_leaks(self):
        for case, before, after, pool, want in self.CASES:
            with self.subTest(case):
                self.assertEqual(soaklib.leaks(before, after, pool), want)


class AgentEnds(unittest.TestCase):
    # (case, SIGTERM stops, SIGHUP ends, unasked ends, crash files, failures named)
    CASES = [
        ("every stop clean", [0, 0], [0], [], 0, []),
        ("a stop ended by a signal", [0, -11], [], [], 0, ["1 agent stops not clean (-11: 1)"]),
        ("a sanitizer's report at a SIGHUP end", [0], [1], [], 0, ["1 agent stops not clean (1: 1)"]),
        ("no end within the rig's wait", ["no end within 30 s"], [], [], 0,
         ["1 agent stops not clean (no end within 30 s: 1)"]),
        ("an end nobody asked for", [0], [], [-6, 0], 0, ["1 agent ends unasked (-6: 1)"]),
        ("a crash its status hid", [0], [], [], 2, ["2 agent crash files"]),
    ]

    def test_unclean_ends_fail_the_soak(self):
        for case, stops, hups, unasked, crashes, want in self.CASES:
            with self.subTest(case), tempfile.TemporaryDirectory() as top:
                os.makedirs(os.path.join(top, "tmp"))
                for n in range(crashes):
                    open(os.path.join(top, "tmp", "bt.%d" % n), "w").close()
                rig = rigs.Rig(random.Random(1), lambda text: None)
                rig.sb = type("Sb", (), {"path": lambda self, p: top + p})()
                rig.stops, rig.hup_ends = list(stops), list(hups)
                rig.unasked = [(s, "") for s in unasked]
                self.assertEqual(rig.unclean_ends(), want)


class ScriptedServer:
    """An SMTP server that answers each message's attempts at the end of its
    data as scripted by its id: "451", "550", "cut" (stores the message,
    then closes without a reply) or "250" (stores it); the first RCPT TO of
    a recipient in `later` gets a 451. Keeps every message it stored and
    the data of every attempt."""

    def __init__(self, script, later=()):
        self.script = script
        self.later = set(later)
        self.tries = {}
        self.data = {}
        self.stored = []
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        f = conn.makefile("rb")
        send = lambda text: conn.sendall(text.encode() + b"\r\n")
        try:
            send("220 scripted")
            while True:
                line = f.readline()
                if not line:
                    return
                word = line[:4].upper()
                if word == b"QUIT":
                    send("221 bye")
                    return
                if word == b"DATA":
                    send("354 go on")
                    data = b""
                    while not data.endswith(b"\r\n.\r\n"):
                        chunk = f.readline()
                        if not chunk:
                            return
                        data += chunk
                    mid = re.search(rb"X-Soak-Id: (\S+)", data).group(1).decode()
                    with self.lock:
                        n = self.tries.get(mid, 0)
                        self.tries[mid] = n + 1
                        self.data.setdefault(mid, set()).add(data)
                        step = self.script[mid][n]
                        if step in ("cut", "250"):
                            self.stored.append(soaklib.parse_copy(data[:-3].replace(b"\r\n..", b"\r\n.")))
                    if step == "cut":
                        return
                    send({"250": "250 ok", "451": "451 later", "550": "550 no"}[step])
                elif word == b"RCPT":
                    rcpt = line.decode().split("<", 1)[1].split(">", 1)[0]
                    with self.lock:
                        refuse = rcpt in self.later
                        self.later.discard(rcpt)
                    send("451 not now" if refuse else "250 ok")
                else:
                    send("250 ok")
        finally:
            conn.close()

    def close(self):
        self.sock.close()


class SendingMta(unittest.TestCase):
    def test_retries_the_same_message_and_counts_a_cut_apart(self):
        steps = [("clean", ["451", "250"]), ("clean", ["cut", "250"]), ("infected", ["550"]), ("clean", ["250"]),
                 ("large", ["250"])]
        rnd = soaklib.new_random(3)
        msgs = [soaklib.make_message("mta", n, rnd, kind=kind, rcpt="later@example.net" if n == 3 else "bob@x")
                for n, (kind, _) in enumerate(steps)]
        server = ScriptedServer({m.id: s for m, (_, s) in zip(msgs, steps)}, later=["later@example.net"])
        self.addCleanup(server.close)
        ledger = soaklib.Ledger()
        load = Sender(ledger, "/proc/self/ns/net", "127.0.0.1", server.port, lambda n: msgs[n - 1], sessions=1,
                      rnd=rnd, timeout=20)
        load.limit = len(msgs)
        load.start()
        load.wait_done(60)
        load.drain(10)
        self.assertEqual([ledger.attempts[m.id] for m in msgs],
                         [[DEFERRED, ACCEPTED], [CUT, ACCEPTED], [REFUSED], [DEFERRED, ACCEPTED], [ACCEPTED]])
        # Every attempt of a message sent the same bytes.
        self.assertEqual([len(server.data.get(m.id, ())) for m in msgs], [1, 1, 1, 1, 1])
        got = soaklib.tally(ledger.messages, ledger.attempts, server.stored)
        self.assertEqual({k: v for k, v in got.items() if v},
                         {"sent": 5, "accepted": 4, "refused": 1, "deferred then delivered": 3, "cut copies": 1})


@unittest.skipUnless(os.geteuid() == 0, "the soak runs its rigs in namespaces of their own: root only")
@needs_peers(postfix=installed("postfix"))
class NegativeControl(unittest.TestCase):
    def test_mail_let_through_unscanned_fails_the_soak(self):
        r = subprocess.run([sys.executable, os.path.join(HERE, "run"), "--only", "smfi", "--seconds", "15",
                            "--seed", "1", "--quiet", "--let-through-unscanned"],
                           capture_output=True, timeout=600)
        out = r.stdout.decode(errors="replace")
        m = re.search(r"^  infected delivered +(\d+)$", out, re.M)
        self.assertTrue(m, out + r.stderr.decode(errors="replace")[-3000:])
        self.assertGreater(int(m.group(1)), 0, out)
        self.assertEqual(r.returncode, 1, out)
        # Mail let through may also be lost (its milter down, a cut
        # session): the infected delivery must be among the failures named.
        self.assertRegex(out, r"soak FAILED: (.*; )?smfi: infected delivered [1-9]")


if __name__ == "__main__":
    unittest.main()
