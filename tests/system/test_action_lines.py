"""The action lines of the verdicts reach syslog (the sandbox's catcher),
at class summ for objects that were not accepted and at the class beyond it
for accepted ones, and never standard output or standard error."""

import unittest

from sandbox import OPT_BIN, Sandbox

REJECTED = [
    'action="rejected"',
    'method="RETR", object="", status="infected", action="rejected"',
    'name="/srv/f", event="exec", uid="?", action="rejected"',
    'method="GET", direction="down", object="http://h/x", dst_addr="10.0.0.1", peer_addr="", xff="", '
    'status="clean", action="rejected"',
]
ACCEPTED = [l.replace('"rejected"', '"accepted"') for l in REJECTED]


class TestActionLines(unittest.TestCase):
    def test_class_rule_and_syslog_only(self):
        for classes, expected in (("summ", REJECTED), ("summall", ACCEPTED + REJECTED), ("error", [])):
            with self.subTest(classes=classes), Sandbox(programs=["action_lines"], daemon=False) as sb:
                r = sb.run([OPT_BIN + "/action_lines", classes], timeout=30)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
                got = [l for l in sb.syslog() if l["ident"] == "action_lines"]
                self.assertEqual([l["msg"].split(": ", 1)[1] for l in got], expected)
                for l in got:
                    self.assertTrue(l["msg"].startswith("summ["), l["raw"])
                    self.assertEqual(l["facility"], 19 << 3)   # local3


if __name__ == "__main__":
    unittest.main()
