"""tolva_mda against the stand-in daemon in a sandbox: the message handed to
the real delivery program byte for byte with its own arguments, the verdict
statuses of the three modes (plain, EXT set, installed as qmail-queue), the
envelope handed on to the queue program, and every failure before the
verdict ending in the defer status."""

import os
import subprocess
import time
import unittest

import wire
from sandbox import OPT_BIN, Sandbox

MDA = OPT_BIN + "/tolva_mda"
QUEUE = "/opt/qmail/bin/qmail-queue"          # tolva_mda installed in its place
REAL_QUEUE = "/opt/qmail/bin/qmail-queue.tolva"
DELIVER = "/opt/deliver/record"
OTHER_NAME = "/opt/deliver/procmail"           # tolva_mda under a name of its own
REC = "/tmp/rec"

# The real delivery program: records its standard input (read from where it
# stands), its arguments and one variable of its environment.
DELIVER_SCRIPT = b"""#!/bin/sh
cat > /tmp/rec/stdin
: > /tmp/rec/argv
for a in "$@"; do printf '%s\\0' "$a" >> /tmp/rec/argv; done
printf '%s' "$PROBE" > /tmp/rec/env
exit 0
"""

# A message with CR LF line ends, a NUL and more than one read piece.
MESSAGE = (b"From: a@example.org\r\nTo: b@example.org\r\nSubject: hello\r\n\r\n"
           + b"".join(b"line %05d \x00 of the body\r\n" % i for i in range(400)))


def settings(mda_path=DELIVER, extra=""):
    text = 'syslog_facility="mail"\nsyslog_class="summall:warning"\n' + extra
    if mda_path is not None:
        text += 'mda_path="%s"\n' % mda_path
    return {"mda": text}


def full_tmpdir(sb, path):
    """A file system at path with no room left."""
    r = sb.run(["sh", "-c", "mkdir -p {0} && mount -t tmpfs -o size=4k tmpfs {0} && "
                "(cat /dev/zero > {0}/fill 2>/dev/null; test -s {0}/fill)".format(path)])
    assert r.returncode == 0, r.stderr


def nul_list(data):
    return [a.decode() for a in data.split(b"\0")[:-1]]


class MdaCase(unittest.TestCase):
    start_daemon = True
    mda_path = DELIVER

    def setUp(self):
        self.sb = Sandbox(programs=["tolva_mda", ("tolva_mda", QUEUE), ("qmail-queue", REAL_QUEUE),
                                    ("tolva_mda", OTHER_NAME)]).start()
        self.addCleanup(self.sb.close)
        self.sb.write(DELIVER, DELIVER_SCRIPT, mode=0o755)
        os.makedirs(self.sb.path(REC), exist_ok=True)
        self.d = self.sb.start_daemon(settings=settings(self.mda_path)) if self.start_daemon else None

    def mda(self, *args, message=MESSAGE, env=None, argv0=MDA, prefix=None):
        """prefix: shell redirections applied to the wrapper."""
        e = {"QMAIL_QUEUE_RECORD": REC}
        e.update(env or {})
        argv = [argv0] + list(args)
        if prefix:
            argv = ["sh", "-c", 'exec "$0" "$@" ' + prefix] + argv
        r = self.sb.run(argv, input=message, env=e, timeout=30)
        return r.returncode, r.stdout, r.stderr.decode(errors="replace")

    def delivered(self):
        """(stdin, argv) of the delivery script, or None when it did not run."""
        if not self.sb.exists(REC + "/argv"):
            return None
        return self.sb.read(REC + "/stdin"), nul_list(self.sb.read(REC + "/argv"))

    def hops(self):
        return [r for r in self.d.requests() if r["command"] == "HOP"]


class TestDelivery(MdaCase):
    def test_clean_message_reaches_the_real_program_byte_for_byte_with_its_arguments(self):
        rc, out, err = self.mda("-a", "x", "--", "--recipient", "someone", "--sender=s@example.org",
                                env={"PROBE": "kept"})
        self.assertEqual(rc, 0, err + self.sb.dump())
        stdin, argv = self.delivered()
        self.assertEqual(stdin, MESSAGE)
        self.assertEqual(argv, ["-a", "x"])
        self.assertEqual(self.sb.read(REC + "/env"), b"kept")   # the environment is handed on
        reqs = self.d.wait_requests(2)
        self.assertEqual([r["command"] for r in reqs], ["GSET", "HOP"])
        self.assertEqual(reqs[0]["items"]["client"], "mda")
        self.assertEqual(reqs[0]["conn"], reqs[1]["conn"])      # one connection for both
        hop = reqs[1]
        self.assertEqual(hop["violations"], [])
        self.assertEqual(hop["code"], 0x100005)
        self.assertEqual(hop["fields"]["flags"], 1)
        self.assertEqual(hop["fields"]["path_offset"], 0)
        self.assertEqual(hop["items"]["user"], "someone|s@example.org")
        self.assertEqual(hop["items"]["client"], "mda")
        fd = hop["extra"]["fd"]
        self.assertEqual((fd["size"], fd["nlink"], fd["mode"]), (len(MESSAGE), 0, "rw"))
        self.sb.wait_syslog(r'tolva_mda\[\d+\]: summ\[[0-9a-f]{8}\]: action="accepted"')

    def test_without_separator_every_argument_goes_to_the_real_program(self):
        rc, _, err = self.mda("--recipient", "x", "-h", "plain")
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.delivered()[1], ["--recipient", "x", "-h", "plain"])
        self.assertEqual(self.hops()[0]["fields"]["user_offset"], 0)

    def test_program_name_is_replaced_only_when_it_names_the_wrapper(self):
        # The stand-in queue program records its whole argument vector.
        self.d.write_settings("mda", settings(REAL_QUEUE)["mda"])
        for argv0, expected in ((MDA, REAL_QUEUE), (OTHER_NAME, OTHER_NAME)):
            rc, _, err = self.mda("one", argv0=argv0)
            self.assertEqual(rc, 0, err)
            self.assertEqual(nul_list(self.sb.read(REC + "/argv")), [expected, "one"], argv0)
            self.assertEqual(self.sb.read(REC + "/message"), MESSAGE)

    def test_a_cleaned_message_is_delivered_as_the_daemon_left_it(self):
        body = b"Subject: x\n\nbefore TOLVA-STANDIN-CLEAN after\n"
        rc, _, err = self.mda(message=body)
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.delivered()[0], b"Subject: x\n\nbefore  after\n")

    def test_an_empty_message_is_scanned_and_delivered(self):
        rc, _, err = self.mda("--", "--sender", "s@x", message=b"")
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.delivered()[0], b"")
        self.assertEqual(self.hops()[0]["items"]["user"], "|s@x")


class TestVerdicts(MdaCase):
    def test_statuses_by_verdict_and_mode(self):
        eicar = b"Subject: v\n\n" + wire.EICAR + b"\n"
        defer = b"Subject: d\n\nTOLVA-STANDIN-VERDICT action=1\n"
        odd = b"Subject: d\n\nTOLVA-STANDIN-VERDICT action=9\n"
        discard = b"Subject: d\n\nTOLVA-STANDIN-VERDICT action=2\n"
        cases = [
            ("rejected", eicar, {}, 77),
            ("rejected, EXT", eicar, {"EXT": "ext"}, 100),
            ("rejected, empty EXT", eicar, {"EXT": ""}, 100),
            ("deferred", defer, {}, 75),
            ("unknown action", odd, {}, 75),
            ("deferred, EXT", defer, {"EXT": "x"}, 111),
            ("discarded", discard, {}, 0),
            ("discarded, EXT", discard, {"EXT": "x"}, 0),
        ]
        for what, message, env, status in cases:
            rc, _, err = self.mda("--", "--recipient", "r@x", message=message, env=env)
            self.assertEqual(rc, status, what + ": " + err)
            self.assertIsNone(self.delivered(), what)   # the real program never ran
        self.sb.wait_syslog(r'tolva_mda\[\d+\]: summ\[[0-9a-f]{8}\]: action="rejected"')
        self.sb.wait_syslog(r'tolva_mda\[\d+\]: summ\[[0-9a-f]{8}\]: action="discarded"')

    def test_daemon_error_answer_defers(self):
        self.d.set_control({"error": "engine down", "fault_on": "hop"})
        rc, _, err = self.mda()
        self.assertEqual(rc, 75, err)
        self.assertIn("Cannot scan: engine down", err)
        self.assertIsNone(self.delivered())

    def test_a_daemon_that_never_answers_defers_at_the_scan_bound(self):
        self.d.write_settings("mda", settings(extra="timeout_scan=1\n")["mda"])
        self.d.set_control({"never": 1, "fault_on": "hop"})
        for env, status in (({}, 75), ({"EXT": "x"}, 111)):
            started = time.monotonic()
            rc, _, err = self.mda(env=env)
            self.assertEqual(rc, status, err)
            self.assertLess(time.monotonic() - started, 15)        # the bound, not the sandbox's
            self.assertIn("Cannot scan: not scanned (timeout)", err)
            self.assertIsNone(self.delivered())
        self.sb.wait_syslog(r'tolva_mda\[\d+\]: summ\[[0-9a-f]{8}\]: action="deferred"')
        self.d.write_settings("mda", settings(extra="timeout_scan=0\n")["mda"])
        rc, _, err = self.mda()
        self.assertEqual(rc, 75, err)
        self.assertIn("Invalid value of parameter timeout_scan", err)


class TestFailuresDefer(MdaCase):
    def test_missing_or_unusable_delivery_program(self):
        cases = [
            (None, "Invalid value of parameter mda_path"),
            ("", "Invalid value of parameter mda_path"),
            ("/opt/deliver/missing", "Cannot execute /opt/deliver/missing: "),
        ]
        for path, message in cases:
            self.d.write_settings("mda", settings(path)["mda"])
            for env, status in (({}, 75), ({"EXT": "x"}, 111)):
                rc, _, err = self.mda(env=env)
                self.assertEqual(rc, status, "%r %r: %s" % (path, env, err))
                self.assertIn(message, err)

    def test_setting_of_the_wrong_kind_defers(self):
        self.d.write_settings("mda", 'syslog_facility="mail"\nmda_path=5\n')
        rc, _, err = self.mda()
        self.assertEqual(rc, 75, err)
        self.assertIn("Invalid value of parameter mda_path", err)

    def test_command_line_errors_defer_instead_of_bouncing(self):
        cases = [
            (["--", "--bogus"], "Unknown option `--bogus'"),
            (["--", "stray"], "Unknown argument `stray'"),
            (["--", "--recipient"], "`--recipient' option requires argument"),
        ]
        for args, message in cases:
            for env, status in (({}, 75), ({"EXT": "x"}, 111)):
                rc, _, err = self.mda(*args, env=env)
                self.assertEqual(rc, status, "%r: %s" % (args, err))
                self.assertIn(message, err)
        self.assertEqual(self.d.requests(), [])   # nothing reached the daemon
        self.assertIsNone(self.delivered())

    def test_help_and_version_after_the_separator_defer(self):
        # Shown, but never with a status the mail server takes as delivered.
        for env, status in (({}, 75), ({"EXT": "x"}, 111)):
            rc, out, _ = self.mda("-x", "--", "-v", env=env)
            self.assertEqual((rc, out), (status, b"%s (tolva) 4.5.11\n" % MDA.encode()))
        rc, out, _ = self.mda("--", "--help")
        self.assertEqual(rc, 75)
        self.assertTrue(out.startswith(b"Usage: tolva_mda [ORIGINAL_MDA_OPTIONS..] [ -- [TOLVA_MDA_OPTIONS..] ]\n"
                                       b"TOLVA Mail Delivery Agent wrapper\n"), out)
        self.assertIn(b"--recipient=RECIPIENT", out)
        self.assertIsNone(self.delivered())

    def test_full_spool_directory_defers_and_delivers_nothing(self):
        full_tmpdir(self.sb, "/tmp/full")
        # 3000 bytes stay in the stream's buffer until it is flushed.
        for message in (b"Subject: small\n\n" + b"s" * 3000, MESSAGE):
            rc, _, err = self.mda(message=message, env={"TMPDIR": "/tmp/full"})
            self.assertEqual(rc, 75, err)
            self.assertIn("Cannot write to temporary file: No space left on device", err)
            self.assertIsNone(self.delivered())
        self.assertEqual(self.hops(), [])

    def test_closed_standard_input_defers(self):
        rc, _, err = self.mda(prefix="<&-")
        self.assertEqual(rc, 75, err)
        self.assertIn("Cannot read from file stdin: Bad file descriptor", err)
        self.assertIsNone(self.delivered())

    def test_settings_fetch_refused_defers(self):
        self.d.set_control({"error": "no section", "fault_on": "gset"})
        rc, _, err = self.mda(env={"EXT": "x"})
        self.assertEqual(rc, 111, err)
        self.assertIn("Cannot get setup from daemon: no section", err)
        self.assertEqual(self.hops(), [])


class TestDaemonDown(MdaCase):
    start_daemon = False

    def test_unreachable_daemon_defers_in_every_mode(self):
        # Each run takes its three connection attempts; run the modes at once.
        procs = [(status, self.sb.spawn(argv, env=env, stdin=subprocess.DEVNULL))
                 for status, argv, env in ((75, [MDA], {}), (111, [MDA], {"EXT": "1"}),
                                           (71, ["sh", "-c", "exec %s 1</dev/null" % QUEUE], {}))]
        for status, p in procs:
            _, err = p.communicate(timeout=30)
            self.assertEqual(p.returncode, status, err)
        self.assertIsNone(self.delivered())


class TestQmailQueue(MdaCase):
    mda_path = REAL_QUEUE

    def queue(self, message, envelope, *args, env=None):
        """Runs the wrapper as qmail-queue: message on 0, envelope through a pipe on 1."""
        r, w = os.pipe()
        e = {"QMAIL_QUEUE_RECORD": REC}
        e.update(env or {})
        try:
            p = self.sb.spawn([QUEUE] + list(args), env=e, stdin=subprocess.PIPE, stdout=r)
        finally:
            os.close(r)
        os.write(w, envelope)
        os.close(w)
        _, err = p.communicate(message, timeout=30)
        return p.returncode, err.decode(errors="replace")

    def recorded(self):
        if not self.sb.exists(REC + "/argv"):
            return None
        return (self.sb.read(REC + "/message"), self.sb.read(REC + "/envelope"),
                nul_list(self.sb.read(REC + "/argv")))

    def test_accepted_message_reaches_the_queue_program_with_the_same_envelope(self):
        envelope = b"Fsender@example.org\0Tfirst@example.org\0Tsecond@example.org\0\0"
        rc, err = self.queue(MESSAGE, envelope)
        self.assertEqual(rc, 0, err + self.sb.dump())
        self.assertEqual(self.recorded(), (MESSAGE, envelope, [QUEUE]))
        self.assertEqual(self.hops()[0]["items"]["user"], "first@example.org|sender@example.org")

    def test_envelope_values_fill_only_what_the_command_line_left_empty(self):
        cases = [
            ([], b"F\0Ta@x\0Tb@x\0\0", "a@x|"),
            (["--", "--recipient", "cmd@x"], b"Fs@x\0Ta@x\0\0", "cmd@x|s@x"),
            (["--", "--sender=", "--recipient", "r@x"], b"Fs@x\0T\0Tlater@x\0\0", "r@x|s@x"),
            ([], b"Fs@x\0T\0Tlater@x\0\0", "later@x|s@x"),
        ]
        for args, envelope, user in cases:
            rc, err = self.queue(b"Subject: q\n\n", envelope, *args)
            self.assertEqual(rc, 0, err)
            self.assertEqual(self.hops()[-1]["items"]["user"], user, envelope)
            self.assertEqual(self.recorded()[1], envelope)

    def test_malformed_envelope_is_warned_about_and_handed_on_as_it_came(self):
        cases = [
            (b"Fs@x\0Xjunk\0Tr@x\0\0", "Invalid envelope: Xjunk", "|s@x"),
            (b"Fs@x\0Tr@x", "Invalid envelope: Unterminated string", "|s@x"),
        ]
        for envelope, warning, user in cases:
            rc, err = self.queue(b"Subject: q\n\n", envelope)
            self.assertEqual(rc, 0, err)
            self.assertEqual(self.recorded()[1], envelope)
            self.assertEqual(self.hops()[-1]["items"]["user"], user)
            self.sb.wait_syslog(r"tolva_mda\[\d+\]: warning\[[0-9a-f]{8}\]: " + warning)
        events = [e["texts"] for e in self.d.wait_events(2)]
        self.assertIn("Invalid envelope: Xjunk", str(events))

    def test_queue_statuses(self):
        cases = [
            (b"Subject: v\n\n" + wire.EICAR + b"\n", 31),
            (b"Subject: d\n\nTOLVA-STANDIN-VERDICT action=1\n", 71),
            (b"Subject: d\n\nTOLVA-STANDIN-VERDICT action=2\n", 0),
        ]
        for message, status in cases:
            rc, err = self.queue(message, b"Fs@x\0Tr@x\0\0", env={"EXT": "set but ignored"})
            self.assertEqual(rc, status, err)
            self.assertIsNone(self.recorded())
        # The queue program's own status is the result.
        rc, err = self.queue(b"Subject: ok\n\n", b"Fs@x\0Tr@x\0\0", env={"QMAIL_QUEUE_EXIT": "53"})
        self.assertEqual(rc, 53, err)

    def test_closed_envelope_descriptor_defers(self):
        r = self.sb.run(["sh", "-c", 'exec "$0" >&-', QUEUE], input=b"Subject: q\n\n",
                        env={"QMAIL_QUEUE_RECORD": REC}, timeout=30)
        self.assertEqual(r.returncode, 71, r.stderr)
        self.assertIn(b"Cannot read from file stdout: Bad file descriptor", r.stderr)
        self.assertIsNone(self.recorded())

    def test_failures_before_the_verdict_use_the_queue_defer_status(self):
        self.d.write_settings("mda", settings("/opt/qmail/bin/none")["mda"])
        rc, err = self.queue(b"Subject: q\n\n", b"Fs@x\0Tr@x\0\0")
        self.assertEqual(rc, 71, err)
        self.assertIn("Cannot execute /opt/qmail/bin/none", err)
        rc, err = self.queue(b"Subject: q\n\n", b"Fs@x\0Tr@x\0\0", "--", "--nothing")
        self.assertEqual(rc, 71, err)


if __name__ == "__main__":
    unittest.main()
