"""tolva_zmfi in a sandbox, with this test as the mail server on its
standard input and output ("#hungry", one spool path per line, one answer
line per path) and the stand-in daemon deciding the verdicts: the spool file
itself handed over after its envelope, the answers by verdict, paths that
must not be opened, a daemon that cannot be reached, and the end of input."""

import os
import unittest

import linepeer
import wire
from sandbox import OPT_BIN, Sandbox

ZMFI = OPT_BIN + "/tolva_zmfi"
SETTINGS = {"zmfi": 'syslog_facility="mail"\nsyslog_class="error:warning:summ:summall"\n'}
T = "/tmp/q"
ENVELOPE = "rcvdfrom client.example\nfrom <alice@example.org>\nto <bob@example.net>\nto <carol@example.net>\nenv-end\n"
HEADERS = "Subject: hi\n\n"
HUNGRY = "#hungry"
DEFERRED_OPEN = "-1 450 4.7.0 Deferred by TOLVA_ZMFI (open error)"


class Peer(linepeer.Peer):
    """The mail server's side of the filter's lines."""

    def ask(self, path):
        """One request: the answer line, with the next "#hungry" checked."""
        self.send(path + "\n" if isinstance(path, str) else path + b"\n")
        answer = self.line()
        assert self.line() == HUNGRY
        return answer


class ZmfiCase(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox(programs=["tolva_zmfi"]).start()
        self.addCleanup(self.sb.close)
        self.d = self.sb.start_daemon(settings=SETTINGS)

    def start(self, args=("-Z", "/etc/zmailer/smtpserver.conf")):
        import subprocess
        with open(self.sb.path("/run/zmfi.err"), "wb") as err:
            p = self.sb.spawn([ZMFI] + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)
        self.addCleanup(p.kill)
        peer = Peer(p)
        self.assertEqual(peer.line(), HUNGRY)
        return peer

    def hops(self):
        return [r for r in self.d.requests() if r["command"] == "HOP"]


class TestExchange(ZmfiCase):
    def test_verdicts_answers_and_the_spool_file_handed_over_in_place(self):
        cases = [
            ("clean", "body text\n", "0 250 2.0.0 Accepted by TOLVA_ZMFI"),
            ("eicar", wire.EICAR.decode() + "\n", "-1 550 5.7.0 Rejected by TOLVA_ZMFI (infected)"),
            ("defer", "TOLVA-STANDIN-VERDICT action=1 reason=8\n", "-1 450 4.7.0 Deferred by TOLVA_ZMFI (spam)"),
            ("discard", "TOLVA-STANDIN-VERDICT action=2 reason=5\n",
             "3537 250 2.7.0 Discarded by TOLVA_ZMFI (infected)"),
            ("cleaned", "keep TOLVA-STANDIN-CLEAN this\n", "0 250 2.0.0 Accepted by TOLVA_ZMFI"),
        ]
        for name, body, _ in cases:
            self.sb.write("%s/%s" % (T, name), ENVELOPE + HEADERS + body)
        peer = self.start()
        for i, (name, body, answer) in enumerate(cases):
            with self.subTest(name=name):
                path = "%s/%s" % (T, name)
                self.assertEqual(peer.ask(path), answer)
                hop = self.hops()[i]
                self.assertEqual(hop["violations"], [])
                self.assertEqual(hop["items"]["client"], "zmfi")
                self.assertEqual(hop["items"]["user"], "bob@example.net|alice@example.org")
                self.assertIsNone(hop["items"]["path"])
                fd = hop["extra"]["fd"]
                st = os.stat(self.sb.path(path))
                self.assertEqual((fd["ino"], fd["mode"], fd["nlink"]), (st.st_ino, "rw", 1))   # the file itself
                self.assertEqual(fd["offset"], len(ENVELOPE))   # positioned after the envelope
        # The daemon's change to the file is the mail server's file.
        self.assertEqual(self.sb.read(T + "/cleaned").decode(), ENVELOPE + HEADERS + "keep  this\n")
        self.sb.wait_syslog(r'action="discarded"')

    def test_envelope_forms(self):
        # (file text, user spec, offset after the envelope)
        no_end = "to <r@example.net>\nfrom s@example.org\nSubject: x\n\nbody\n"
        cases = [
            (no_end, "r@example.net|s@example.org", len(no_end)),   # no env-end: the whole file
            ("from <>\nto <r@x>\nenv-end\nfrom <late@x>\n", "r@x|", len("from <>\nto <r@x>\nenv-end\n")),
            ("x" * 10000 + "\nfrom <s@x>\nenv-end\n", "|s@x", 10000 + len("\nfrom <s@x>\nenv-end\n")),
        ]
        for i, (text, _, _) in enumerate(cases):
            self.sb.write("%s/e%d" % (T, i), text)
        peer = self.start()
        for i, (text, spec, offset) in enumerate(cases):
            with self.subTest(case=i):
                self.assertEqual(peer.ask("%s/e%d" % (T, i)), "0 250 2.0.0 Accepted by TOLVA_ZMFI")
                hop = self.hops()[i]
                self.assertEqual((hop["items"]["user"], hop["extra"]["fd"]["offset"]), (spec, offset))

    def test_paths_that_must_not_be_opened_are_deferred_one_answer_per_line(self):
        self.sb.write(T + "/real", ENVELOPE + HEADERS + "body\n")
        os.symlink(T + "/real", self.sb.path(T + "/link"))
        os.mkfifo(self.sb.path(T + "/fifo"))
        os.makedirs(self.sb.path(T + "/dir"))
        cases = [
            T + "/missing",
            T + "/dir",
            T + "/link",            # a link could lead anywhere the filter may write
            T + "/fifo",            # must not hang
            "/dev/fd/0",            # not the filter's own descriptors
            "/dev/null",
            "",
            # A cut line could name another file: here its second piece
            # would be the real spool file.
            "/" * 1023 + T + "/real",
            (T + "/real").encode() + b"\0junk",
        ]
        peer = self.start()
        for path in cases:
            with self.subTest(path=path[:40]):
                self.assertEqual(peer.ask(path), DEFERRED_OPEN)
        self.assertEqual(self.hops(), [])
        # The filter is still in step with its input.
        self.assertEqual(peer.ask(T + "/real"), "0 250 2.0.0 Accepted by TOLVA_ZMFI")
        self.sb.wait_syslog(r"Cannot open file /tmp/q/link")

    def test_daemon_unreachable_defers(self):
        self.sb.write(T + "/m", ENVELOPE + HEADERS + "body\n")
        peer = self.start()
        self.d.stop()
        self.assertEqual(peer.ask(T + "/m"), "-1 450 4.7.0 Deferred by TOLVA_ZMFI (daemon error)")

    def test_last_line_without_newline_then_end_of_input(self):
        self.sb.write(T + "/m", ENVELOPE + HEADERS + "body\n")
        peer = self.start(args=())
        peer.send(T + "/m")
        peer.proc.popen.stdin.close()
        self.assertEqual(peer.line(), "0 250 2.0.0 Accepted by TOLVA_ZMFI")
        self.assertEqual(peer.line(), HUNGRY)
        self.assertEqual(peer.proc.wait(10), 0)
        self.assertEqual(os.read(peer.fd, 100), b"")


class TestStartup(ZmfiCase):
    def test_command_line_and_daemon_failures(self):
        r = self.sb.run([ZMFI, "-Z"], input=b"", timeout=30)   # "-Z" alone is no mail-server start
        self.assertEqual(r.returncode, 64, r.stderr.decode())
        r = self.sb.run([ZMFI, "-v"], input=b"", timeout=30)
        self.assertEqual((r.returncode, r.stdout.decode()), (0, "%s (tolva) 4.5.11\n" % ZMFI))
        self.d.stop()
        r = self.sb.run([ZMFI, "-Z", "x"], input=b"", timeout=30)
        self.assertEqual((r.returncode, r.stdout), (69, b""), r.stderr.decode())


if __name__ == "__main__":
    unittest.main()
