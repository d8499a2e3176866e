"""Administrative commands through the stand-in daemon: a synchronous form
sends its request, the daemon answers with a canned answer, and the program
prints what it read. The daemon's log shows the request byte for byte."""

import struct
import unittest

from sandbox import OPT_BIN, Sandbox


def w(*words):
    return b"".join(struct.pack("<I", x) for x in words)


def z(*texts):
    return b"".join(t.encode() + b"\0" for t in texts)


def framed(code, body):
    """An answer: the length word, the code, then body (from offset 8)."""
    return w(8 + len(body), code) + body


class TestAdminCommands(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox(programs=["adminprobe"]).start()
        self.addCleanup(self.sb.close)

    def probe(self, *args):
        r = self.sb.run([OPT_BIN + "/adminprobe"] + list(args), timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr.decode() + self.sb.dump())
        return r.stdout.decode().splitlines()

    def test_format_event_log_round_trip(self):
        # Code 25 is read like 12; the block at 24 holds two records and
        # a third that lacks its fourth string.
        records = (w(1, 2, 3, 4) + z("first", "", "c", "d") + w(5, 6, 7, 8) + z("second", "b", "c", "d")
                   + w(9, 9, 9, 9) + z("cut", "b", "c"))
        answer = framed(25, w(0, 0, 24, len(records)) + records)
        d = self.sb.start_daemon(control="canned=13:%s\n" % answer.hex())
        self.assertEqual(self.probe("formateventlog"), [
            "event 1 2 3 4 [first] [] [c] [d]",
            "event 5 6 7 8 [second] [b] [c] [d]",
            "records 2",
        ])
        req = d.wait_requests(1)[0]
        self.assertEqual(bytes.fromhex(req["hex"]), w(20, 13, 0, 16) + z("cli"))
        self.assertEqual(req["answer"]["code"], 25)

    def test_path_exclusion_skips_other_answers(self):
        # A stray answer of another code comes first and is passed over.
        answers = framed(39, w(0, 5)) + framed(41, w(0) + b"\x01\0\0\0")
        d = self.sb.start_daemon(control="canned=41:%s\n" % answers.hex())
        self.assertEqual(self.probe("excluded", "/srv/data"), ["result 0 excluded"])
        req = d.wait_requests(1)[0]
        self.assertEqual(bytes.fromhex(req["hex"]), w(34, 41, 0, 30, 20) + z("/srv/data", "cli"))

        # Without a canned answer the daemon's error ends the wait.
        d.set_control("")
        self.assertEqual(self.probe("excluded", "/srv/data"), ["result -1 not excluded"])


if __name__ == "__main__":
    unittest.main()
