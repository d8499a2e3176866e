"""tolva_cgp in a sandbox, with this test as CommuniGate Pro on its standard
input and output and the stand-in daemon deciding the verdicts: the banner,
INTF, FILE answered by verdict with only the message past the envelope
scanned (from an unlinked copy, the queue file untouched), malformed lines,
QUIT, the end of input with requests still waiting, and the start-up
failures."""

import hashlib
import os
import subprocess
import unittest

import linepeer
import wire
from sandbox import OPT_BIN, Sandbox

CGP = OPT_BIN + "/tolva_cgp"
SETTINGS = {"cgp": 'syslog_facility="mail"\nsyslog_class="error:warning"\n'}
Q = "/tmp/queue"
ENVELOPE = "P I 28-05-2018 12:00:00 0000 ____ _Z_N_____ A\nS SMTP [192.0.2.1]\nR W <bob@example.net>\n\n"
MESSAGE = "Received: from client\r\nSubject: hi\r\n\r\nbody text\r\n"


class Peer(linepeer.Peer):
    def ask(self, line):
        self.send(line + "\n")
        return self.line()


class CgpCase(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox(programs=["tolva_cgp"]).start()
        self.addCleanup(self.sb.close)
        self.d = self.sb.start_daemon(settings=SETTINGS)

    def start(self):
        with open(self.sb.path("/run/cgp.err"), "wb") as err:
            p = self.sb.spawn([CGP], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)
        self.addCleanup(p.kill)
        peer = Peer(p)
        banner = peer.line()
        self.assertRegex(banner, r"^\* Plugin tolva_cgp CommuniGate Pro build \w{3} [ \d]\d \d{4} started$")
        return peer

    def hops(self):
        return [r for r in self.d.requests() if r["command"] == "HOP"]


class TestExchange(CgpCase):
    def test_verdicts_and_what_is_scanned(self):
        cases = [
            ("clean", ENVELOPE + MESSAGE, MESSAGE, "1 OK"),
            ("eicar", ENVELOPE + wire.EICAR.decode() + "\n", wire.EICAR.decode() + "\n",
             '2 ERROR "Rejected by TOLVA_CGP (infected)"'),
            ("defer", ENVELOPE + "TOLVA-STANDIN-VERDICT action=1 reason=8\n",
             "TOLVA-STANDIN-VERDICT action=1 reason=8\n", '3 REJECTED "Deferred by TOLVA_CGP (spam)"'),
            ("discard", ENVELOPE + "TOLVA-STANDIN-VERDICT action=2 reason=5\n",
             "TOLVA-STANDIN-VERDICT action=2 reason=5\n", '4 DISCARD "Discarded by TOLVA_CGP (infected)"'),
            # No envelope of the server's: the whole file is the message.
            ("bare", MESSAGE, MESSAGE, "5 OK"),
            ("oneline", "P I x\n\n" + MESSAGE, "P I x\n\n" + MESSAGE, "6 OK"),
        ]
        for name, text, _, _ in cases:
            self.sb.write("%s/%s.msg" % (Q, name), text)
        peer = self.start()
        self.assertEqual(peer.ask("7 INTF"), "7 INTF 3")
        for i, (name, text, scanned, answer) in enumerate(cases):
            with self.subTest(name=name):
                path = "%s/%s.msg" % (Q, name)
                self.assertEqual(peer.ask("%d FILE %s" % (i + 1, path)), answer)
                hop = self.hops()[i]
                self.assertEqual(hop["violations"], [])
                self.assertEqual(hop["items"]["client"], "cgp")
                fd = hop["extra"]["fd"]
                self.assertEqual((fd["nlink"], fd["offset"], fd["size"]), (0, 0, len(scanned)))
                self.assertEqual(fd["sha256"], hashlib.sha256(scanned.encode()).hexdigest())
                self.assertEqual(self.sb.read(path).decode(), text)   # never changed
        self.sb.wait_syslog(r"Missing CommuniGate Pro header")

    def test_malformed_lines_and_failures_keep_the_filter_in_step(self):
        peer = self.start()
        cases = [
            ("8", "8 FAILURE Missing command"),
            ("9 HELO there", "9 FAILURE Unknown command: HELO there"),
            ("10 " + "X" * 300, "10 FAILURE Too long command: " + "X" * 300),
            ("i" * 5000 + " INTF", " FAILURE Too long identifier"),
            ("11 FILE", '11 FAILURE "Missing file name: FILE"'),
            ("12 FILE %s/none.msg" % Q, '12 REJECTED "Cannot open file %s/none.msg: No such file or directory"' % Q),
        ]
        for line, answer in cases:
            with self.subTest(line=line[:30]):
                self.assertEqual(peer.ask(line), answer)
        # A line that never ends is cut at the bound, and its FILE path is
        # not taken for a file.
        peer.send("13 FILE /" + "a" * 70000 + "\n")
        self.assertEqual(peer.line(), '13 FAILURE "Too long request line"')
        self.assertEqual(peer.ask("14 INTF"), "14 INTF 3")
        self.d.stop()
        self.sb.write(Q + "/m.msg", ENVELOPE + MESSAGE)
        self.assertEqual(peer.ask("15 FILE %s/m.msg" % Q), '15 REJECTED "Deferred by TOLVA_CGP (daemon error)"')

    def test_quit_answers_what_was_read_then_exits(self):
        self.sb.write(Q + "/m.msg", ENVELOPE + MESSAGE)
        peer = self.start()
        peer.send("".join("%d FILE %s/m.msg\n" % (i, Q) for i in range(1, 4)) + "20 QUIT\n")
        got = peer.lines(6)
        self.assertEqual(sorted(l for l in got if l.endswith(" OK") and not l.startswith("20")),
                         ["1 OK", "2 OK", "3 OK"])
        quit_lines = [l for l in got if l.startswith("*") or l.startswith("20")]
        self.assertEqual(quit_lines, ["* quit accepted", "* TOLVA Engine shutdown", "20 OK"])
        self.assertEqual(peer.proc.wait(20), 0)

    def test_end_of_input_answers_every_waiting_request(self):
        self.sb.write(Q + "/m.msg", ENVELOPE + MESSAGE)
        peer = self.start()
        peer.send("".join("%d FILE %s/m.msg\n" % (i, Q) for i in range(1, 6)))
        peer.proc.popen.stdin.close()
        self.assertEqual(sorted(peer.lines(5)), ["%d OK" % i for i in range(1, 6)])
        self.assertEqual(peer.proc.wait(20), 0)
        self.assertEqual(os.read(peer.fd, 100), b"")
        self.assertEqual(len(self.hops()), 5)


class TestStartup(CgpCase):
    def test_command_line_and_daemon_failures(self):
        r = self.sb.run([CGP, "-v"], input=b"", timeout=30)
        self.assertEqual((r.returncode, r.stdout.decode()), (0, "%s (tolva) 4.5.11\n" % CGP))
        r = self.sb.run([CGP, "extra"], input=b"", timeout=30)
        self.assertEqual(r.returncode, 64, r.stderr.decode())
        self.d.stop()
        r = self.sb.run([CGP], input=b"", timeout=30)
        self.assertEqual((r.returncode, r.stdout), (69, b""), r.stderr.decode())


if __name__ == "__main__":
    unittest.main()
