"""tolva_pipe against the stand-in daemon in a sandbox: the accepted message
on standard output byte for byte and nothing else, the envelope from qmail's
filter environment or the command line, the statuses of both modes, and
every failure (also a failed write of the message) ending in the defer
status."""

import subprocess
import unittest

import wire
from sandbox import OPT_BIN, Sandbox
from test_mda import full_tmpdir

PIPE = OPT_BIN + "/tolva_pipe"
SETTINGS = {"pipe": 'syslog_facility="mail"\nsyslog_class="summall"\n'}
MESSAGE = (b"From: a@example.org\r\nSubject: hello\r\n\r\n"
           + b"".join(b"line %05d \x00 of the body\r\n" % i for i in range(400)))
QMAIL = {"QMAILRCPTS": "first@example.org\nsecond@example.org\n", "QMAILUSER": "u", "QMAILHOST": "h.example"}


class PipeCase(unittest.TestCase):
    start_daemon = True

    def setUp(self):
        self.sb = Sandbox(programs=["tolva_pipe"]).start()
        self.addCleanup(self.sb.close)
        self.d = self.sb.start_daemon(settings=SETTINGS) if self.start_daemon else None

    def pipe(self, *args, message=MESSAGE, env=None, prefix=()):
        r = self.sb.run(list(prefix) + [PIPE] + list(args), input=message, env=env, timeout=30)
        return r.returncode, r.stdout, r.stderr.decode(errors="replace")

    def hops(self):
        return [r for r in self.d.requests() if r["command"] == "HOP"]


class TestAccepted(PipeCase):
    def test_clean_message_is_written_out_byte_for_byte(self):
        rc, out, err = self.pipe("--recipient", "r@example.org", "--sender=s@example.org")
        self.assertEqual(rc, 0, err + self.sb.dump())
        self.assertEqual(out, MESSAGE)
        self.assertEqual(err, "")
        reqs = self.d.wait_requests(2)
        self.assertEqual([r["command"] for r in reqs], ["GSET", "HOP"])
        self.assertEqual(reqs[0]["items"]["client"], "pipe")
        self.assertEqual(reqs[0]["conn"], reqs[1]["conn"])
        hop = reqs[1]
        self.assertEqual(hop["violations"], [])
        self.assertEqual((hop["code"], hop["fields"]["flags"], hop["fields"]["path_offset"]), (0x100005, 1, 0))
        self.assertEqual(hop["items"]["user"], "r@example.org|s@example.org")
        self.assertEqual(hop["items"]["client"], "pipe")
        self.assertEqual((hop["extra"]["fd"]["size"], hop["extra"]["fd"]["nlink"]), (len(MESSAGE), 0))
        self.sb.wait_syslog(r'tolva_pipe\[\d+\]: summ\[[0-9a-f]{8}\]: action="accepted"')

    def test_cleaned_and_empty_messages(self):
        rc, out, err = self.pipe(message=b"Subject: x\n\nTOLVA-STANDIN-CLEAN rest\n")
        self.assertEqual((rc, out), (0, b"Subject: x\n\n rest\n"), err)
        rc, out, err = self.pipe(message=b"")
        self.assertEqual((rc, out), (0, b""), err)
        self.assertEqual(self.hops()[-1]["fields"]["user_offset"], 0)

    def test_envelope_from_qmail_environment_and_command_line(self):
        cases = [
            ({}, [], "first@example.org|u@h.example"),
            ({"QMAILHOST": None}, [], "first@example.org|u"),
            ({"QMAILUSER": None}, [], "first@example.org|"),
            ({"QMAILRCPTS": "only@x\n", "QMAILUSER": None}, [], "only@x|"),
            ({}, ["--recipient", "cmd@x"], "cmd@x|u@h.example"),
            ({}, ["--sender", "cmd@x"], "first@example.org|cmd@x"),
        ]
        for env, args, user in cases:
            e = dict(QMAIL)
            e.update(env)
            rc, out, err = self.pipe(*args, env=e)
            self.assertEqual((rc, out), (0, MESSAGE), err)
            self.assertEqual(self.hops()[-1]["items"]["user"], user, (env, args))


class TestStatuses(PipeCase):
    def test_statuses_by_verdict_and_mode(self):
        eicar = b"Subject: v\n\n" + wire.EICAR + b"\n"
        defer = b"Subject: d\n\nTOLVA-STANDIN-VERDICT action=1\n"
        discard = b"Subject: d\n\nTOLVA-STANDIN-VERDICT action=2\n"
        cases = [
            (eicar, {}, 77), (defer, {}, 75), (discard, {}, 0),
            (eicar, QMAIL, 31), (defer, QMAIL, 71), (discard, QMAIL, 99),
        ]
        for message, env, status in cases:
            rc, out, err = self.pipe(message=message, env=env)
            self.assertEqual((rc, out), (status, b""), "%r %r: %s" % (message[-40:], env, err))
        self.sb.wait_syslog(r'tolva_pipe\[\d+\]: summ\[[0-9a-f]{8}\]: action="rejected"')

    def test_recipients_without_newline_end_before_anything_is_read(self):
        for value in ("one@x", ""):
            rc, out, err = self.pipe(env={"QMAILRCPTS": value})
            self.assertEqual((rc, out), (71, b""), err)
            self.assertIn("Invalid request: QMAILRCPTS", err)
        self.assertEqual(self.d.requests(), [])

    def test_failed_write_of_the_message_defers(self):
        for env, status in (({}, 75), (QMAIL, 71)):
            rc, _, err = self.pipe(env=env, prefix=["sh", "-c", 'exec "$0" "$@" >/dev/full'])
            self.assertEqual(rc, status, err)
            self.assertIn("Cannot write to file stdout: No space left on device", err)

    def test_closed_or_unreadable_standard_descriptors_defer(self):
        # Nothing of this program may take their place: the message is neither
        # taken as empty nor written into a file or socket of its own.
        cases = [
            (">&-", "Cannot write to file stdout: Bad file descriptor"),
            ("<&-", "Cannot read from file stdin: Bad file descriptor"),
            ("</", "Cannot read from file stdin: Is a directory"),
        ]
        for redirect, message in cases:
            rc, out, err = self.pipe(prefix=["sh", "-c", 'exec "$0" "$@" ' + redirect])
            self.assertEqual((rc, out), (75, b""), redirect + ": " + err)
            self.assertIn(message, err)
        rc, out, _ = self.pipe("--sender", "s@x", prefix=["sh", "-c", 'exec "$0" "$@" 2>&-'])
        self.assertEqual((rc, out), (0, MESSAGE))
        self.assertEqual([h["violations"] for h in self.hops()], [[], []])   # no log line on the socket

    def test_reader_that_goes_away_defers(self):
        # The reader closes at once: the write fails with a broken pipe, not a signal.
        big = b"Subject: big\n\n" + b"x" * (1 << 20)
        r = self.sb.run(["sh", "-c", '( "$0" "$@"; echo "status $?" >&2 ) | true', PIPE],
                        input=big, timeout=30)
        self.assertIn("status 75", r.stderr.decode(), r.stderr)
        self.assertIn("Cannot write to file stdout: Broken pipe", r.stderr.decode())

    def test_full_spool_directory_defers_and_writes_nothing(self):
        full_tmpdir(self.sb, "/tmp/full")
        for message in (b"Subject: small\n\n" + b"s" * 3000, MESSAGE):
            rc, out, err = self.pipe(message=message, env=dict(QMAIL, TMPDIR="/tmp/full"))
            self.assertEqual((rc, out), (71, b""), err)
            self.assertIn("Cannot write to temporary file: No space left on device", err)
        self.assertEqual(self.hops(), [])

    def test_command_line_errors_defer(self):
        for env, status in (({}, 75), (QMAIL, 71)):
            for args, message in ((["--bogus"], "Unknown option `--bogus'"),
                                  (["stray"], "Unknown argument `stray'"),
                                  (["--sender"], "`--sender' option requires argument"),
                                  (["--help=x"], "`--help=x' option does not accept argument")):
                rc, out, err = self.pipe(*args, env=env)
                self.assertEqual((rc, out), (status, b""), err)
                self.assertIn(message, err)
        self.assertEqual(self.d.requests(), [])

    def test_settings_fetch_refused_defers(self):
        self.d.set_control({"close": 1, "fault_on": "gset"})
        rc, out, err = self.pipe(env=QMAIL)
        self.assertEqual((rc, out), (71, b""), err)
        self.assertIn("Daemon closed connection", err)

    def test_scan_failure_defers(self):
        self.d.set_control({"close": 1, "fault_on": "hop"})
        rc, out, err = self.pipe()
        self.assertEqual((rc, out), (75, b""), err)
        self.assertIn("Cannot scan: Daemon closed connection", err)


class TestDaemonDown(PipeCase):
    start_daemon = False

    def test_unreachable_daemon_defers(self):
        procs = [(status, self.sb.spawn([PIPE], env=env, stdin=subprocess.DEVNULL))
                 for env, status in (({}, 75), (QMAIL, 71))]
        for status, p in procs:
            out, err = p.communicate(timeout=30)
            self.assertEqual((p.returncode, out), (status, b""), err)


if __name__ == "__main__":
    unittest.main()
