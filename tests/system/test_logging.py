"""Logging and start-up of a program that links the library, in the sandbox.

The test program logprobe runs one scenario per call. The event-log queue is
made, filled and read by the test itself through the C library (ctypes), so
that the record's bytes are checked independently of any daemon code; one
test also lets the stand-in daemon decode a record.
"""
import ctypes
import os
import re
import socket
import stat
import struct
import time
import unittest

from sandbox import DAEMON_PATH, ETC, OPT_BIN, Sandbox, wait_for

PROBE = OPT_BIN + "/logprobe"
IPC_CREAT = 0o1000
IPC_NOWAIT = 0o4000
EAGAIN = 11
ENOMSG = 42
NO_SEGV_HANDLER = {"ASAN_OPTIONS": "handle_segv=0:detect_leaks=0"}


def _libc():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ftok.argtypes = [ctypes.c_char_p, ctypes.c_int]
    libc.msgsnd.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    libc.msgrcv.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_long, ctypes.c_int]
    libc.msgrcv.restype = ctypes.c_ssize_t
    return libc


def _key(libc):
    key = libc.ftok(DAEMON_PATH.encode(), 51)
    if key == -1:
        raise OSError(ctypes.get_errno(), "ftok")
    return key


# The functions below run inside the sandbox's IPC namespace (sb.call).

def make_queue(uid=0, mode=0o600, fill=False):
    """Creates the event-log queue as the given user; optionally fills it."""
    libc = _libc()
    if uid:
        os.setgid(uid)
        os.setuid(uid)
    qid = libc.msgget(_key(libc), IPC_CREAT | mode)
    if qid < 0:
        raise OSError(ctypes.get_errno(), "msgget")
    if fill:
        for size in (1024, 1):
            buf = ctypes.create_string_buffer(struct.pack("l", 7) + b"f" * size)
            while libc.msgsnd(qid, buf, size, IPC_NOWAIT) == 0:
                pass
            if ctypes.get_errno() != EAGAIN:
                raise OSError(ctypes.get_errno(), "msgsnd")
    return qid


def drain_queue(mtype=0):
    """Every message on the event-log queue (of one type, or all), as (type, bytes)."""
    libc = _libc()
    qid = libc.msgget(_key(libc), 0)
    if qid < 0:
        return None
    out = []
    buf = ctypes.create_string_buffer(8 + 16384)
    while True:
        n = libc.msgrcv(qid, buf, 16384, mtype, IPC_NOWAIT)
        if n < 0:
            if ctypes.get_errno() != ENOMSG:
                raise OSError(ctypes.get_errno(), "msgrcv")
            return out
        out.append((struct.unpack("l", buf.raw[:8])[0], buf.raw[8:8 + n]))


def daemon_keys():
    libc = _libc()
    return [libc.ftok(DAEMON_PATH.encode(), proj) for proj in (50, 51)]


def send_marker(text):
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.sendto(("<13>marker: %s" % text).encode(), "/dev/log")


def probe_syslog(sb):
    """The probe's syslog lines once every datagram sent so far is in: the
    catcher takes them in order, so a marker sent now comes after them."""
    mark = "settled-%d" % time.monotonic_ns()
    sb.call(send_marker, mark)
    sb.wait_syslog(re.escape(mark))
    return [l for l in sb.syslog() if l["ident"] == "logprobe"]


def parse_record(body):
    words = struct.unpack("<6I", body[:24])
    texts = []
    for off in words[3:]:
        end = off
        while body[end:end + 2] != b"\0\0":
            end += 2
        texts.append(body[off:end].decode("utf-16-le"))
        texts.append(end + 2)
    return words, texts


def sid_of(line):
    m = re.match(r"^\w+\[([0-9a-f]{8,})\]: ", line)
    return int(m.group(1), 16) if m else None


class Installation(unittest.TestCase):
    def test_no_layout_exits_64_with_one_line(self):
        with Sandbox(programs=["logprobe"], daemon=False) as sb:
            # The shell's pid is the program's: exec keeps it.
            r = sb.run(["sh", "-c", "echo $$; exec %s noinstall" % PROBE], timeout=20)
            self.assertEqual(r.returncode, 64, r.stderr)
            pid = int(r.stdout.split()[0])
            lines = r.stderr.decode().splitlines()
            self.assertEqual(len(lines), 1, lines)
            self.assertRegex(lines[0], r"^error\[[0-9a-f]{8,}\]: Installation folder not found: no scanning daemon at "
                                       r"/opt/vemora/tolva/sbin/tolva_daemon or /usr/sbin/tolva_daemon$")
            self.assertEqual(sid_of(lines[0]), pid << 16)

    def test_daemon_keys(self):
        with Sandbox(programs=["logprobe"]) as sb:
            r = sb.run([PROBE, "keys"], timeout=20)
            self.assertEqual(r.returncode, 0, r.stderr)
            want = sb.call(daemon_keys)
            self.assertNotIn(-1, want)
            self.assertNotEqual(want[0], want[1])
            self.assertEqual([int(k) for k in r.stdout.split()], want)
        with Sandbox(programs=["logprobe"], daemon=False) as sb:
            r = sb.run([PROBE, "keys"], timeout=20)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"-1 -1\n", b""))
            r = sb.run([PROBE, "keys_loud"], timeout=20)
            self.assertEqual(r.returncode, 64)
            self.assertRegex(r.stderr.decode(), r"^error\[[0-9a-f]{8,}\]: Installation folder not found: no scanning "
                                                r"daemon at /opt/vemora/tolva/sbin/tolva_daemon or "
                                                r"/usr/sbin/tolva_daemon\n$")

    def test_usr_layout_wins_over_opt(self):
        with Sandbox(programs=["logprobe"]) as sb:
            r = sb.run([PROBE, "install"], timeout=20)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(b"sbin=/opt/vemora/tolva/sbin\netc=/etc/opt/vemora/tolva\n", r.stdout)
            # /usr/sbin is shadowed in the sandbox's own mount namespace only.
            for argv in (["mount", "-t", "tmpfs", "tmpfs", "/usr/sbin"], ["touch", "/usr/sbin/tolva_daemon"]):
                self.assertEqual(sb.run(argv, timeout=20).returncode, 0, argv)
            r = sb.run([PROBE, "install"], timeout=20)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(b"sbin=/usr/sbin\netc=/etc/tolva\nlocale=/usr/share/locale\n", r.stdout)

    def test_edition_from_the_package_id_names_the_product(self):
        po = ('msgid ""\nmsgstr "Content-Type: text/plain; charset=UTF-8\\n"\n\n'
              'msgid "IDBA_LANG"\nmsgstr "pl"\n\n'
              'msgid "IDBA_PRODUCT_TEST"\nmsgstr "${ProductName} jest (${ProductName})"\n')
        cases = [
            ("TOLVA 4.5.11", 3, "tolva", "Vemora Shield"),
            ("ZELK", 1, "orvo_linux", "Vemora Sarvik Guard"),
            ("ZELKQR-2", 2, "orvoqr_linux", "Vemora Sarvik Guard"),
            ("zelk", 0, "", "PRODUCT"),
            ("", 0, "", "PRODUCT"),
        ]
        with Sandbox(programs=["logprobe"], catalogues={"pl": po}) as sb:
            for first, eid, key, name in cases:
                with self.subTest(first=first):
                    sb.write(ETC + "/info/pkgid", first + "\nTOLVA\n")
                    r = sb.run([PROBE, "edition"], env={"LANGUAGE": "pl"}, timeout=20)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    # The plural rule is that of the catalogue's language (Polish: 9).
                    self.assertEqual(r.stdout.decode(), "edition=%d\nkey=%s\ntext=%s jest (%s)\nplural rule=9\n"
                                     % (eid, key, name, name))


class Syslog(unittest.TestCase):
    def run_classes(self, facility, classes):
        with Sandbox(programs=["logprobe"]) as sb:
            r = sb.run([PROBE, "syslog", facility, classes], timeout=20)
            self.assertEqual(r.returncode, 0, r.stderr)
            return r, probe_syslog(sb)

    def test_lines_reach_syslog_only_for_listed_classes(self):
        cases = [
            ("local3", "error:summ:debug_conn", 19 << 3,
             [(3, "error", "line error"), (5, "summ", "line summ"), (7, "debug_conn", "line debug_conn"),
              (7, "debug", "line summ+debug")]),  # shares the summ bit, written at debug priority
            ("mail", "warning::summall:partall:info:debug_kext", 2 << 3,
             [(4, "warning", "line warning"), (5, "summ", "line summ"), (5, "summ", "line summall"),
              (5, "part", "line part"), (5, "part", "line partall"), (6, "info", "line info"),
              (4, "debug_kext", "line debug_kext"), (7, "debug", "line summ+debug")]),
            ("daemon", "debug_comm:debug_tmpf:bogus", 3 << 3,
             [(7, "debug_comm", "line debug_comm"), (7, "debug_tmpf", "line debug_tmpf")]),
        ]
        for facility, classes, code, want in cases:
            with self.subTest(classes=classes):
                r, lines = self.run_classes(facility, classes)
                got = []
                for l in lines:
                    self.assertEqual(l["facility"], code, l)
                    m = re.match(r"^(\w+)\[[0-9a-f]{8,}\]: (.*)$", l["msg"])
                    self.assertIsNotNone(m, l)
                    got.append((l["severity"], m.group(1), m.group(2)))
                self.assertEqual(got, want)
                # Warnings, summaries and debug lines never reach standard error.
                self.assertEqual(re.sub(r"\[[0-9a-f]+\]", "[]", r.stderr.decode()), "error[]: line error\n")

    def test_settings_dump_with_debug(self):
        r, lines = self.run_classes("local0", "debug")
        msgs = [re.sub(r"\[[0-9a-f]+\]", "[]", l["msg"]) for l in lines]
        self.assertEqual(msgs, [
            "debug[]: line debug",
            "debug[]: line summ+debug",
            "debug[]: %-40s = 3" % "num_proc",
            "debug[]: %-40s = yes" % "samples_enabled",
            "debug[]: %-40s = no" % "partial_transfer_enabled",
            "debug[]: %-40s = 5000000000" % "scan_obj_max_size",
            'debug[]: %-40s = "mail"' % "syslog_facility",
            "debug[]: %-40s = null" % "log_format_summ",
        ])
        self.assertTrue(all(l["severity"] == 7 and l["facility"] == 16 << 3 for l in lines))

    def test_facility_none_and_unknown(self):
        for facility, err in (("none", ""), ("local9", "error[]: Invalid value of parameter syslog_facility\n")):
            with self.subTest(facility=facility):
                r, lines = self.run_classes(facility, "error:warning:debug")
                self.assertEqual(lines, [])
                self.assertEqual(re.sub(r"\[[0-9a-f]+\]", "[]", r.stderr.decode()), err + "error[]: line error\n")


    def test_reference_object_failures(self):
        with Sandbox(programs=["logprobe"]) as sb:
            r = sb.run([PROBE, "refobj"], timeout=20)
            self.assertEqual(r.returncode, 71, r.stderr)
            self.assertRegex(r.stderr.decode(), r"^error\[[0-9a-f]{8,}\]: Cannot allocate memory: [^\n]+\n$")
            msgs = [re.sub(r"\[[0-9a-f]+\]", "[]", l["msg"]) for l in probe_syslog(sb)]
            want = ["warning[]: Cannot read from socket: ", "warning[]: Cannot accept connection: ",
                    "warning[]: Cannot write to socket: ", "warning[]: Cannot close socket: ",
                    "error[]: Cannot allocate memory: "]
            self.assertEqual(len(msgs), len(want), msgs)
            for m, w in zip(msgs, want):
                self.assertTrue(m.startswith(w) and len(m) > len(w), m)


class EventLog(unittest.TestCase):
    HTTP = 0x02000104

    def probe(self, sb, text, source=HTTP, extra=(), env=None, user=None):
        argv = [PROBE, "eventlog", "0x%x" % source, text] + list(extra)
        if user:
            argv = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + argv
        r = sb.run(argv, env=env, timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def test_one_record_per_error_and_warning(self):
        with Sandbox(programs=["logprobe"]) as sb:
            sb.call(make_queue)
            r = self.probe(sb, "disk \u00e9 full \U0001F600")
            sid = sid_of(r.stderr.decode())
            self.assertIsNotNone(sid, r.stderr)
            records = sb.call(drain_queue)
            self.assertEqual([t for t, _ in records], [1, 1])
            for (mtype, body), level, text in zip(records, (0x80000000, 0x40000000),
                                                   ("disk \u00e9 full \U0001F600",
                                                    "disk \u00e9 full \U0001F600 (warning)")):
                words, texts = parse_record(body)
                self.assertEqual(words[:4], (24, self.HTTP, level, 24))
                # The text alone: no prefix, no session id; then two empty texts.
                self.assertEqual(texts[0], text)
                self.assertEqual(words[4], texts[1])
                self.assertEqual(texts[2], "")
                self.assertEqual(words[5], texts[3])
                self.assertEqual(texts[4], "")
                self.assertEqual(len(body), texts[5])

    def test_stand_in_daemon_decodes_the_record(self):
        with Sandbox(programs=["logprobe"]) as sb:
            d = sb.start_daemon()
            self.probe(sb, "seen by the daemon")
            events = d.wait_events(2)
            self.assertIn("seen by the daemon", repr(events[0]))
            self.assertIn("seen by the daemon (warning)", repr(events[1]))

    def test_program_without_source_sends_nothing(self):
        with Sandbox(programs=["logprobe"]) as sb:
            sb.call(make_queue)
            self.probe(sb, "quarantine utility", source=0)
            self.assertEqual(sb.call(drain_queue), [])

    def test_full_queue_gives_one_warning_and_no_loop(self):
        with Sandbox(programs=["logprobe"]) as sb:
            sb.call(make_queue, fill=True)
            r = self.probe(sb, "lost record", extra=["local1", "error:warning"])
            lines = [re.sub(r"\[[0-9a-f]+\]", "[]", l["msg"]) for l in probe_syslog(sb)]
            self.assertEqual(lines, [
                "error[]: lost record",
                'warning[]: Cannot send message "lost record": Resource temporarily unavailable',
                "warning[]: lost record (warning)",
                'warning[]: Cannot send message "lost record (warning)": Resource temporarily unavailable',
            ])
            self.assertEqual(re.sub(r"\[[0-9a-f]+\]", "[]", r.stderr.decode()), "error[]: lost record\n")
            self.assertEqual(sb.call(drain_queue, 1), [])

    def test_no_queue_or_a_foreign_queue_gets_nothing(self):
        with Sandbox(programs=["logprobe"]) as sb:
            r = self.probe(sb, "nobody listens", extra=["local1", "error:warning"])
            self.assertEqual(re.sub(r"\[[0-9a-f]+\]", "[]", r.stderr.decode()), "error[]: nobody listens\n")
            self.assertIsNone(sb.call(drain_queue))
            # A queue that an ordinary user created under the daemon's key
            # while the daemon is down must not receive the error texts.
            sb.call(make_queue, uid=1000, mode=0o666)
            r = self.probe(sb, "secret text", extra=["local1", "error:warning"])
            self.assertEqual(sb.call(drain_queue), [])
            msgs = [l["msg"] for l in probe_syslog(sb)]
            self.assertEqual(len(msgs), 4, msgs)  # the probe's own lines, no complaint about the queue

    def test_ordinary_user_writes_to_root_queue_it_cannot_read(self):
        with Sandbox(programs=["logprobe"]) as sb:
            sb.call(make_queue, mode=0o622)
            self.probe(sb, "from a user", user=1000)
            records = sb.call(drain_queue)
            self.assertEqual(len(records), 2)
            self.assertEqual(parse_record(records[0][1])[1][0], "from a user")


class Privileges(unittest.TestCase):
    def test_drop_root_takes_the_real_ids(self):
        with Sandbox(programs=["logprobe"]) as sb:
            r = sb.run([PROBE, "droproot"], timeout=20)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.decode(), "uid=2000,0,0 gid=2001,0,0\n"
                             "uid=2000,2000,2000 gid=2001,2001,2001\nregain=no\n")

    def test_failed_identity_change_exits_77(self):
        with Sandbox(programs=["logprobe"]) as sb:
            r = sb.run([PROBE, "droproot_fail"], timeout=20)
            self.assertEqual(r.returncode, 77, r.stderr)
            self.assertEqual(r.stdout, b"")
            self.assertRegex(r.stderr.decode(),
                             r"^error\[[0-9a-f]{8,}\]: Cannot change group ID to 65534: Invalid argument\n$")


class Crash(unittest.TestCase):
    def test_segv_leaves_a_back_trace_and_dies_by_the_signal(self):
        with Sandbox(programs=["logprobe"]) as sb:
            r = sb.run([PROBE, "segv"], env=NO_SEGV_HANDLER, timeout=20)
            self.assertEqual(r.returncode, -11, r.stderr)
            names = [n for n in os.listdir(sb.path("/tmp")) if n.startswith("bt.")]
            self.assertEqual(len(names), 1, names)
            self.assertRegex(names[0], r"^bt\.logprobe\.[A-Za-z0-9]{6}$")
            st = os.stat(sb.path("/tmp/" + names[0]))
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
            lines = sb.read("/tmp/" + names[0]).decode().splitlines()
            self.assertGreaterEqual(len(lines), 4, lines)
            self.assertEqual(lines[-2:], ["signal = 11", "bad addr = 0x10"])
            # The first frame is the faulting instruction in the program itself.
            self.assertIn("logprobe", lines[0])
            self.assertTrue(all("[0x" in l for l in lines[:-2]), lines)


class SessionId(unittest.TestCase):
    def test_process_id_above_65535_is_not_cut(self):
        with Sandbox(programs=["logprobe"]) as sb:
            pid_max = int(sb.read("/proc/sys/kernel/pid_max"))
            if pid_max <= 100000:
                release = tuple(int(x) for x in re.findall(r"\d+", os.uname().release)[:2])
                if release < (6, 14):
                    self.skipTest("pid_max is not per PID namespace on this kernel")
            # pid_max and ns_last_pid of the sandbox's own PID namespace; the
            # shell's next child gets process id 100000.
            script = ("[ $(cat /proc/sys/kernel/pid_max) -gt 100000 ] || echo 200000 > /proc/sys/kernel/pid_max;"
                      "echo 99999 > /proc/sys/kernel/ns_last_pid; %s sid; echo done" % PROBE)
            r = sb.run(["sh", "-c", script], timeout=20)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stderr.decode(), "error[186a00000]: pid 100000\n")


if __name__ == "__main__":
    unittest.main()
