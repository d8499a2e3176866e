"""tolva_smfi in a sandbox, driven by miltertest scripts (Lua) on its Unix
socket, or by a mail server's raw commands where a test needs that side in
hand (a close during a scan, large messages), with the stand-in daemon
deciding the verdicts: what is spooled and
handed over (the exact bytes, through the daemon's sha256 of the passed
descriptor), the answers by verdict, the headers and the body pushed back,
a daemon that cannot be reached, a mail server that leaves during a scan, a
spool that cannot be made or that fills up, a stop during scans, and
start-up."""

import grp
import hashlib
import json
import os
import pwd
import socket
import stat
import struct
import time
import unittest

import wire
from sandbox import DAEMON_STATE, OPT_BIN, Sandbox, wait_for

SMFI = OPT_BIN + "/tolva_smfi"
SOCK = "/run/smfi/smfi.sock"
SETTINGS = ('smfi_sock_path="unix:%s"\nsyslog_facility="mail"\n'
            'syslog_class="error:warning:summ:summall"\n' % SOCK)

PRELUDE = r'''
function say(k, v) mt.echo("@" .. k .. "=" .. tostring(v)) end
function reply(conn) return string.char(mt.getreply(conn)) end
conn = mt.connect("unix:%s", 200, 0.05)
if conn == nil then error("no connection") end
''' % SOCK


def lua(text):
    """A Lua string literal holding the bytes of text exactly."""
    if isinstance(text, str):
        text = text.encode()
    return '"' + "".join("\\%d" % b for b in text) + '"'


class SmfiCase(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox(programs=["tolva_smfi"]).start()
        self.addCleanup(self.sb.close)
        os.makedirs(self.sb.path("/run/smfi"), exist_ok=True)
        self.d = self.sb.start_daemon(settings={"smfi": SETTINGS})

    def start_agent(self, prefix=(), unix=True):
        """The agent; on the Unix socket, once that is there."""
        with open(self.sb.path("/run/agent.out"), "wb") as out, open(self.sb.path("/run/agent.err"), "wb") as err:
            self.agent = self.sb.spawn(list(prefix) + [SMFI], stdout=out, stderr=err)
        if not unix:
            return
        wait_for(lambda: self.sb.exists(SOCK) or self.agent.popen.poll() is not None, 10, "the milter socket")
        self.assertTrue(self.sb.exists(SOCK), self.sb.read("/run/agent.err").decode())

    def milter(self, body):
        """Runs one miltertest script (after the prelude): its say() values."""
        self.sb.write("/run/t.lua", PRELUDE + body + "\nmt.disconnect(conn)\n")
        r = self.sb.run(["miltertest", "-s", "/run/t.lua"], timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode() + self.sb.dump())
        out = {}
        for line in r.stdout.decode().splitlines():
            if line.startswith("@"):
                key, _, value = line[1:].partition("=")
                out[key] = value
        return out

    def hops(self):
        return [r for r in self.d.requests() if r["command"] == "HOP"]


def packet(cmd, data=b""):
    """One milter command as a mail server sends it."""
    return struct.pack(">I", len(data) + 1) + cmd + data


# The negotiation of a mail server that offers protocol 6, every action and
# every step without a reply.
HELLO = packet(b"O", struct.pack(">III", 6, 0x1ff, 0x1fffff))


def raw_message(body_chunks, connect=True):
    """One message as a mail server's commands (its connection and HELO h
    first when asked), its header Subject: hello."""
    s = packet(b"C", b"client.example\x004\x00\x19192.0.2.7\x00") + packet(b"H", b"h\x00") if connect else b""
    s += (packet(b"M", b"<alice@example.org>\x00") + packet(b"R", b"<bob@example.net>\x00") +
          packet(b"L", b"Subject\x00hello\x00"))
    return s + b"".join(packet(b"B", c) for c in body_chunks) + packet(b"E")


def milter_session(family, address, data):
    """Sends data to the agent and reads its replies until it closes: their
    (command, data)."""
    replies, got = [], b""
    with socket.socket(family) as c:
        wait_for(lambda: c.connect_ex(address) == 0, 10, "the agent's socket")
        c.sendall(data)
        c.settimeout(30)
        while True:
            chunk = c.recv(65536)
            if not chunk:
                break
            got += chunk
    while len(got) >= 5:
        n = struct.unpack(">I", got[:4])[0]
        replies.append((got[4:5], got[5:4 + n]))
        got = got[4 + n:]
    return replies


def message(helo=None, host="client.example", ip="192.0.2.7", sender="<alice@example.org>",
            rcpts=("<bob@example.net>",), headers=(("Subject", "hello"),), body="line one\r\n"):
    """Lua for one message on conn (conninfo and helo only when given)."""
    s = ""
    if host is not None:
        s += "mt.conninfo(conn, %s, %s)\n" % (lua(host), lua(ip))
    if helo is not None:
        s += "mt.helo(conn, %s)\n" % lua(helo)
    s += "mt.mailfrom(conn, %s)\n" % lua(sender)
    for r in rcpts:
        s += "mt.rcptto(conn, %s)\n" % lua(r)
    for name, value in headers:
        s += "mt.header(conn, %s, %s)\n" % (lua(name), lua(value))
    # The agent asks for no end-of-headers command (miltertest refuses to
    # send one then): the first body chunk or the end of the message ends them.
    if body:
        s += "mt.bodystring(conn, %s)\n" % lua(body)
    s += "mt.eom(conn)\n"
    return s


def spool_digests(helo, host_desc, headers, body, t0, t1):
    """The sha256 of the spool for every second the message may have begun in."""
    local = socket.gethostname()
    out = set()
    for t in range(int(t0) - 1, int(t1) + 2):
        date = time.strftime("%a, %d %b %Y %H:%M:%S %z", time.localtime(t))
        received = ("from %s (%s)\r\n\tby %s (tolva_smfi); %s" % (helo, host_desc, local, date))[:255]
        text = "Received: " + received + "\r\n"
        text += "".join("%s: %s\r\n" % h for h in headers) + "\r\n" + body
        out.add(hashlib.sha256(text.encode()).hexdigest())
    return out


class TestMessages(SmfiCase):
    def setUp(self):
        super().setUp()
        self.start_agent()

    def test_clean_message_is_spooled_handed_over_and_left_as_it_was(self):
        # The daemon left the spool as it was: the mail server's copy gets
        # no change at all.
        headers = (("Subject", "hello"), ("X-Other", "kept"))
        t0 = time.time()
        out = self.milter(message(helo="helo.example", rcpts=("<bob@example.net>", "<carol@example.net>"),
                                  headers=headers) + r'''
say("reply", reply(conn))
say("body", mt.eom_check(conn, MT_BODYCHANGE))
say("subject", mt.eom_check(conn, MT_HDRCHANGE, "Subject"))
say("received", mt.eom_check(conn, MT_HDRADD, "Received") or mt.eom_check(conn, MT_HDRINSERT, "Received"))
''')
        t1 = time.time()
        self.assertEqual(out, {"reply": "c", "body": "false", "subject": "false", "received": "false"})
        (hop,) = self.hops()
        self.assertEqual(hop["violations"], [])
        self.assertEqual(hop["items"]["client"], "smfi")
        self.assertEqual(hop["items"]["user"], "bob@example.net|alice@example.org")   # first recipient only
        self.assertIsNone(hop["items"]["path"])
        self.assertEqual(hop["fields"]["flags"], 1)
        fd = hop["extra"]["fd"]
        self.assertEqual((fd["nlink"], fd["mode"]), (0, "rw"))   # unlinked, read and write
        self.assertIn(fd["sha256"], spool_digests("helo.example", "client.example [192.0.2.7]", headers,
                                                  "line one\r\n", t0, t1))
        self.sb.wait_syslog(r'action="accepted"')

    def test_envelope_and_connection_forms(self):
        # (connection info, helo, sender, Received text of HELO and host, user spec)
        cases = [
            # miltertest always sends a HELO, so "unknown" is not seen here.
            ({"host": "client.example", "ip": "unspec"}, "x", "<>", ("x", "client.example"), "bob@example.net|"),
            ({"host": "client.example", "ip": "2001:db8::5"}, "h", "plain@example.org",
             ("h", "client.example [2001:db8::5]"), "bob@example.net|plain@example.org"),
            # Control characters of the client's HELO cannot break the Received line.
            ({"host": "client.example", "ip": "192.0.2.9"}, "evil\r\nX-Injected: yes", "<a@b>",
             ("evil??X-Injected: yes", "client.example [192.0.2.9]"), "bob@example.net|a@b"),
        ]
        for conninfo, helo, sender, (r_helo, r_host), spec in cases:
            with self.subTest(helo=helo, sender=sender):
                before = len(self.hops())
                t0 = time.time()
                out = self.milter(message(helo=helo, sender=sender, **conninfo) + 'say("reply", reply(conn))\n')
                t1 = time.time()
                self.assertEqual(out["reply"], "c")
                hop = self.hops()[before]
                self.assertEqual(hop["items"]["user"], spec)
                self.assertIn(hop["extra"]["fd"]["sha256"],
                              spool_digests(r_helo, r_host, (("Subject", "hello"),), "line one\r\n", t0, t1))

    def test_second_message_of_a_connection_spools_only_itself(self):
        t0 = time.time()
        out = self.milter(message(helo="one.example", body="first body\r\n") +
                          message(host=None, sender="<second@example.org>", rcpts=("<z@example.net>",),
                                  headers=(("Subject", "two"),), body="second\r\nTOLVA-STANDIN-CLEAN") + r'''
say("reply", reply(conn))
say("body", mt.eom_check(conn, MT_BODYCHANGE, "second\r\n"))
''')
        t1 = time.time()
        self.assertEqual(out, {"reply": "c", "body": "true"})
        first, second = self.hops()
        self.assertEqual(second["items"]["user"], "z@example.net|second@example.org")
        self.assertEqual(first["extra"]["fd"]["ino"], second["extra"]["fd"]["ino"])   # one spool per connection
        self.assertIn(second["extra"]["fd"]["sha256"],
                      spool_digests("one.example", "client.example [192.0.2.7]", (("Subject", "two"),),
                                    "second\r\nTOLVA-STANDIN-CLEAN", t0, t1))

    def test_the_next_connection_spools_only_its_own_message(self):
        # A connection's spool goes on to a later connection: what a long
        # message left there, or one that ended without its end, is gone.
        cut = message(helo="two.example", body="cut off\r\n" * 40)
        cut = cut[:cut.index("mt.eom(conn)")]
        t0 = time.time()
        for script in (message(helo="one.example", body="a longer first body\r\n" * 50) + 'say("reply", reply(conn))\n',
                       cut, message(helo="three.example", headers=(("Subject", "three"),), body="third\r\n") +
                       'say("reply", reply(conn))\n'):
            self.milter(script)
        t1 = time.time()
        first, third = self.hops()
        self.assertIn(third["extra"]["fd"]["sha256"],
                      spool_digests("three.example", "client.example [192.0.2.7]", (("Subject", "three"),),
                                    "third\r\n", t0, t1))

    def test_a_broken_session_leaves_nothing_to_the_next(self):
        # A mail server that sends a whole conversation, a command too long
        # to take and more bytes in one go: the agent ends that session
        # with bytes still read ahead, and the next session on the same
        # descriptor sees only its own.
        burst = (packet(b"O", struct.pack(">III", 6, 0x1ff, 0x1fffff)) +
                 packet(b"C", b"client.example\x004\x00\x19192.0.2.7\x00") + packet(b"H", b"h\x00") +
                 struct.pack(">I", 0x7fffffff) + b"B" + b"x" * 3000)
        for _ in range(3):
            with socket.socket(socket.AF_UNIX) as c:
                c.connect(self.sb.path(SOCK))
                c.sendall(burst)
                c.settimeout(10)
                while c.recv(4096):
                    pass
            out = self.milter(message(helo="h") + 'say("reply", reply(conn))\n')
            self.assertEqual(out["reply"], "c")
        self.assertIsNone(self.agent.popen.poll())

    def test_verdicts_and_their_replies(self):
        cases = [
            (wire.EICAR.decode() + "\r\n", "y", ("550", "5.7.0", "Rejected by TOLVA_SMFI (infected)")),
            ("TOLVA-STANDIN-VERDICT action=1 reason=8\r\n", "y", ("450", "4.7.0", "Deferred by TOLVA_SMFI (spam)")),
            ("TOLVA-STANDIN-VERDICT action=3 reason=8\r\n", "y", ("550", "5.7.0", "Rejected by TOLVA_SMFI (spam)")),
            # libmilter refuses the 250 reply: the message is discarded with the server's own answer.
            ("TOLVA-STANDIN-VERDICT action=2 reason=5\r\n", "d", ("250",)),
        ]
        for body, want, smtp in cases:
            with self.subTest(body=body[:30]):
                check = "mt.eom_check(conn, MT_SMTPREPLY, %s)" % ", ".join(lua(x) for x in smtp)
                out = self.milter(message(helo="h", body=body) + r'''
say("reply", reply(conn))
say("smtp", %s)
say("body", mt.eom_check(conn, MT_BODYCHANGE))
''' % check)
                self.assertEqual(out, {"reply": want, "smtp": "true" if want == "y" else "false",
                                       "body": "false"})
        self.sb.wait_syslog(r'action="discarded"')

    def test_pushed_back_copy_is_what_the_daemon_left(self):
        # The daemon cuts the marker out of the spool: the body goes back
        # empty. A folded Subject keeps its fold; a fold the mail server
        # would not take as one (LF, vertical tab) cannot start a header.
        # Only a changed spool goes back: each message has the marker.
        out = self.milter(message(helo="h", headers=(("Subject", "a\n\vX-Injected: yes"), ("X-Fold", "x\n\ty")),
                                  body="TOLVA-STANDIN-CLEAN") + r'''
say("reply", reply(conn))
say("body", mt.eom_check(conn, MT_BODYCHANGE, ""))
say("subject", mt.eom_check(conn, MT_HDRCHANGE, "Subject", "a\n\t X-Injected: yes"))
''' + message(host=None, headers=(("Subject", "b\n\tc"),), body="TOLVA-STANDIN-CLEANtext\r\n") + r'''
say("reply2", reply(conn))
say("subject2", mt.eom_check(conn, MT_HDRCHANGE, "Subject", "b\n\tc"))
''' + message(host=None, headers=(("X-No-Subject", "1"),), body="TOLVA-STANDIN-CLEANtext\r\n") + r'''
say("reply3", reply(conn))
say("subject3", mt.eom_check(conn, MT_HDRCHANGE, "Subject"))
''')
        self.assertEqual(out, {"reply": "c", "body": "true", "subject": "true", "reply2": "c", "subject2": "true",
                               "reply3": "c", "subject3": "false"})


class TestFailures(SmfiCase):
    def test_daemon_unreachable_defers_the_message(self):
        self.start_agent()
        self.d.stop()
        out = self.milter(message(helo="h") + r'''
say("reply", reply(conn))
say("smtp", mt.eom_check(conn, MT_SMTPREPLY, "450", "4.7.0", "Deferred by TOLVA_SMFI (daemon error)"))
say("body", mt.eom_check(conn, MT_BODYCHANGE))
''')
        self.assertEqual(out, {"reply": "y", "smtp": "true", "body": "false"})

    def test_daemon_that_stops_reading_defers_the_message_within_the_scan_bound(self):
        self.d.write_settings("smfi", SETTINGS + "timeout_scan=2\n")
        self.start_agent()
        self.d.set_control("stop_reading=1\n")
        t0 = time.monotonic()
        out = self.milter(message(helo="h") + r'''
say("reply", reply(conn))
say("smtp", mt.eom_check(conn, MT_SMTPREPLY, "450", "4.7.0", "Deferred by TOLVA_SMFI (daemon error)"))
''')
        self.assertEqual(out, {"reply": "y", "smtp": "true"})
        self.assertLess(time.monotonic() - t0, 2 + 1 + 2)   # the bound, a second, and the miltertest run
        self.d.set_control("")
        out = self.milter(message(helo="h") + 'say("reply", reply(conn))\n')
        self.assertEqual(out["reply"], "c")

    def test_a_scan_whose_mail_server_left_is_dropped_at_once(self):
        # The mail server sends a whole message and, while the silent daemon
        # holds its scan, closes the connection (Unix socket) or resets it
        # (TCP): the agent lets go of the scan's spool, daemon connection
        # and milter connection at once, long before its own bound.
        mail = HELLO + raw_message([b"body\r\n"])
        self.d.set_control("never=1\nfault_on=hop\n")
        cases = [("unix:" + SOCK, socket.AF_UNIX, SOCK, "close"),
                 ("inet:2700@127.0.0.1", socket.AF_INET, ("127.0.0.1", 2700), "reset")]
        agents = []
        for where, family, address, _ in cases:
            self.d.write_settings("smfi", SETTINGS.replace("unix:" + SOCK, where) + "timeout_scan=300\n")
            self.start_agent(unix=family == socket.AF_UNIX)
            # A session without a message: then libmilter's loop runs and
            # holds what it holds between sessions.
            self.sb.call(milter_session, family, address, HELLO + packet(b"Q"))
            agents.append(self.agent)
        for n, (agent, (_, family, address, end)) in enumerate(zip(agents, cases), 1):
            with self.subTest(end=end):
                base = len(os.listdir("/proc/%d/fd" % agent.pid))
                self.assertTrue(self.sb.call(_leave_during_scan, family, address, mail, n, end == "reset"))
                wait_for(lambda: len(os.listdir("/proc/%d/fd" % agent.pid)) <= base, 10,
                         "the agent's descriptors back to %d" % base)
                self.assertEqual(len(self.hops()), n)
        for a in agents:
            a.terminate()
        self.assertEqual([a.wait(10) for a in agents], [0, 0])
        self.sb.wait_syslog(r"Cannot scan: The client closed its connection")

    def test_scans_keep_one_daemon_connection_across_closes_and_restarts(self):
        self.start_agent()

        def send(n):
            script = "".join(message(helo="h", host="client.example" if i == 0 else None) +
                             'say("reply%d", reply(conn))\n' % i for i in range(n))
            return self.milter(script)

        self.assertEqual(send(3), {"reply0": "c", "reply1": "c", "reply2": "c"})
        conns = [h["conn"] for h in self.hops()]
        self.assertEqual(len(set(conns)), 1, conns)   # one connection served the three scans

        # The daemon closes the kept connection under the request: the
        # message goes once more, on a new connection, and is deferred when
        # that one is closed too; never accepted unscanned.
        self.d.set_control("close=1\n")
        out = self.milter(message(helo="h") + 'say("smtp", mt.eom_check(conn, MT_SMTPREPLY, "450", "4.7.0", '
                                              '"Deferred by TOLVA_SMFI (I/O error)"))\n')
        self.assertEqual(out, {"smtp": "true"})
        tried = [h["conn"] for h in self.hops()[3:]]
        self.assertEqual(len(tried), 2, tried)
        self.assertEqual(tried[0], conns[0])
        self.assertNotEqual(tried[1], conns[0])
        self.d.set_control("")

        # A restarted daemon: what was kept from the old one is let go.
        self.assertEqual(send(1), {"reply0": "c"})
        self.d.stop()
        self.d = self.sb.start_daemon(settings={"smfi": SETTINGS})
        self.assertEqual(send(2), {"reply0": "c", "reply1": "c"})
        self.assertEqual(len(self.hops()), 2)

    def test_a_message_that_does_not_fit_in_the_spool_is_deferred(self):
        # The spool lies on a file system of 64 KiB. A message that does not
        # fit is deferred, and nothing of it goes to the daemon or back to
        # the mail server, wherever in it the disk fills up; the next message
        # of the connection fits and is scanned whole.
        os.makedirs(self.sb.path("/tmp/spool"))
        r = self.sb.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", "/tmp/spool"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.start_agent(prefix=["env", "TMPDIR=/tmp/spool"])
        # Message sizes (with the agent's Received line and the header): the
        # disk fills up with the bytes left for the hand-over to write, in
        # the last body chunk, and long before the end.
        for size in (66000, 70000, 140000):
            with self.subTest(size=size):
                before = len(self.hops())
                chunks = [b"x" * 16384] * (size // 16384) + [b"y" * (size % 16384)]
                t0 = time.time()
                replies = self.sb.call(milter_session, socket.AF_UNIX, SOCK,
                                       HELLO + raw_message(chunks) + raw_message([b"small\r\n"], connect=False) +
                                       packet(b"Q"))
                t1 = time.time()
                # Deferred where the write failed (a temporary failure) or at
                # the hand-over (the deferral's reply); the next one accepted.
                self.assertEqual([r[0] for r in replies], [b"O", replies[1][0], b"c"], replies[1:])
                self.assertIn(replies[1], [(b"t", b""), (b"y", b"450 4.7.0 Deferred by TOLVA_SMFI (I/O error)\0")])
                (hop,) = self.hops()[before:]
                self.assertIn(hop["extra"]["fd"]["sha256"], spool_digests("h", "client.example [192.0.2.7]",
                                                                          (("Subject", "hello"),), "small\r\n", t0, t1))
        self.sb.wait_syslog(r"Cannot write to temporary file: No space left on device")

    def test_spool_that_cannot_be_made_fails_the_connection_temporarily(self):
        os.makedirs(self.sb.path("/tmp/spool"))
        self.start_agent(prefix=["env", "TMPDIR=/tmp/spool"])
        os.rmdir(self.sb.path("/tmp/spool"))
        # Only the end of a message is answered: every message of the
        # connection is deferred there, and the agent lives on for the next
        # connection.
        out = self.milter(message(helo="h") + 'say("reply", reply(conn))\n' +
                          message(host=None) + 'say("reply2", reply(conn))\n')
        self.assertEqual(out, {"reply": "t", "reply2": "t"})
        self.assertEqual(self.hops(), [])
        self.sb.wait_syslog(r"Cannot create temporary file")
        os.makedirs(self.sb.path("/tmp/spool"))
        out = self.milter(message(helo="h") + 'say("reply", reply(conn))\n')
        self.assertEqual(out["reply"], "c")
        self.assertIsNone(self.agent.popen.poll())


def _leave_during_scan(family, address, data, hops, reset):
    """Sends data to the agent and, once the daemon's request log holds hops
    HOP requests, closes the connection (resets it when asked)."""
    def scans():
        with open(DAEMON_STATE + "/requests.jsonl") as f:
            return sum(json.loads(l)["command"] == "HOP" for l in f if l.endswith("\n"))
    with socket.socket(family) as c:
        c.connect(address)
        c.sendall(data)
        wait_for(lambda: scans() >= hops, 20, "the scan at the daemon")
        if reset:
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return True


class TestStop(SmfiCase):
    def test_sigterm_during_scans_answers_every_message_and_ends_with_0(self):
        # Four mail-server connections each send a whole message (every
        # other one infected) and wait for its verdict while the daemon
        # holds the scans; SIGTERM comes once the four are at the daemon.
        # Each message gets its verdict, or a temporary failure when its
        # scan outlasts the stop's bound; none is left without a reply or
        # accepted unscanned, and the agent ends with 0, not by a signal.
        # (case, daemon control, whether the scans end within the bound)
        cases = [
            ("scans answered within the stop's bound", "delay_ms=1500\nfault_on=hop\n", True),
            ("scans that outlast it", "never=1\nfault_on=hop\n", False),
        ]
        bodies = [b"clean body\r\n", wire.EICAR + b"\r\n"] * 2
        for case, control, answered in cases:
            with self.subTest(case):
                self.d.write_settings("smfi", SETTINGS + "timeout_scan=300\n")
                self.start_agent()
                self.d.set_control(control)
                # One connection after the other, each once the scan before
                # it is at the daemon: libmilter's pool can leave a session
                # that comes with others unserved while every worker waits.
                calls = []
                for body in bodies:
                    before = len(self.hops())
                    calls.append(self.sb.start_call(milter_session, socket.AF_UNIX, SOCK,
                                                    HELLO + raw_message([body]) + packet(b"Q")))
                    wait_for(lambda: len(self.hops()) > before, 20, "the scan at the daemon")
                self.agent.terminate()
                replies = [c.result(40) for c in calls]
                status = self.agent.wait(20)
                err = self.sb.read("/run/agent.err").decode(errors="replace")
                self.assertEqual(status, 0, err)
                self.assertNotIn("AddressSanitizer", err)
                self.assertEqual([n for n in os.listdir(self.sb.path("/tmp")) if n.startswith("bt.")], [])
                for body, got in zip(bodies, replies):
                    self.assertEqual([r[0] for r in got[:1]], [b"O"], got)
                    end = got[-1] if len(got) > 1 else None
                    if answered:
                        want = (b"c", b"") if body.startswith(b"clean") else \
                            (b"y", b"550 5.7.0 Rejected by TOLVA_SMFI (infected)\0")
                        self.assertEqual(end, want, got)
                    else:
                        self.assertIn(end, [(b"t", b""), (b"y", b"450 4.7.0 Deferred by TOLVA_SMFI (daemon error)\0")],
                                      got)
                self.d.set_control("")


class TestStartup(SmfiCase):
    def test_socket_is_for_the_mail_servers_group_only_and_sigterm_ends_with_0(self):
        postfix_gid = grp.getgrnam("postfix").gr_gid   # Debian's postfix package (scripts/setup)
        # (extra settings, group, mode); the umask the agent starts with never widens it.
        cases = [
            ("", postfix_gid, 0o660),
            ('smfi_sock_user="nobody"\nsmfi_sock_mode="0640"\n', pwd.getpwnam("nobody").pw_gid, 0o640),
            ('smfi_sock_group="mail"\nsmfi_sock_user="nobody"\n', grp.getgrnam("mail").gr_gid, 0o660),
        ]
        for extra, gid, mode in cases:
            with self.subTest(extra=extra):
                self.d.write_settings("smfi", SETTINGS + extra)
                if self.sb.exists(SOCK):
                    os.unlink(self.sb.path(SOCK))
                self.start_agent(prefix=["sh", "-c", "umask 0; exec " + SMFI])
                st = os.stat(self.sb.path(SOCK))
                self.assertEqual((st.st_gid, stat.S_IMODE(st.st_mode)), (gid, mode))
                # The socket is there before libmilter's main loop has taken it
                # over; a served connection shows the loop runs.
                self.assertEqual(self.milter('say("up", "yes")\n'), {"up": "yes"})
                self.agent.terminate()
                self.assertEqual(self.agent.wait(10), 0)
                self.assertFalse(self.sb.exists(SOCK))   # the agent's socket goes with it

    def test_a_name_swapped_after_the_bind_never_leads_to_a_change_of_rights(self):
        # The directory's owner (the mail server's user) swaps the new socket
        # for a link to a root file while the agent is held right after its
        # bind (strace delays bind's return): the file keeps its group and
        # mode, and the agent, finding no socket of its own, stops.
        pf = pwd.getpwnam("postfix")
        os.chown(self.sb.path("/run/smfi"), pf.pw_uid, pf.pw_gid)
        os.chmod(self.sb.path("/run/smfi"), 0o750)
        victim = self.sb.path("/run/victim")
        with open(victim, "w") as f:
            f.write("secret\n")
        os.chmod(victim, 0o600)
        before = os.stat(victim)

        def racer(sock, target):
            os.setgid(pf.pw_gid)
            os.setuid(pf.pw_uid)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                try:
                    if stat.S_ISSOCK(os.lstat(sock).st_mode):
                        os.rename(sock, sock + ".away")
                        os.symlink(target, sock)
                        return True
                except FileNotFoundError:
                    pass
                time.sleep(0.001)
            return False

        race = self.sb.start_call(racer, SOCK, "/run/victim")
        r = self.sb.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=bind",
                         "-e", "inject=bind:delay_exit=300000", SMFI],
                        env={"ASAN_OPTIONS": "detect_leaks=0"}, timeout=30)
        self.assertTrue(race.result(30))
        after = os.stat(victim)
        self.assertEqual((after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)),
                         (before.st_uid, before.st_gid, 0o600))
        self.assertEqual(r.returncode, 69, r.stderr.decode())
        self.assertIn("Cannot change permissions of %s: replaced after it was made" % SOCK, r.stderr.decode())

    def test_socket_directory_that_others_can_write_is_refused(self):
        mail = grp.getgrnam("mail").gr_gid
        nobody = pwd.getpwnam("nobody").pw_uid
        # (owner, group, mode, why)
        cases = [(0, 0, 0o1777, "writable by every user"),
                 (0, mail, 0o770, "writable by another group"),
                 (nobody, 0, 0o755, "owned by another user")]
        for uid, gid, mode, why in cases:
            with self.subTest(why=why):
                os.chown(self.sb.path("/run/smfi"), uid, gid)
                os.chmod(self.sb.path("/run/smfi"), mode)
                r = self.sb.run([SMFI], timeout=30)
                self.assertEqual(r.returncode, 69, r.stderr.decode())
                self.assertIn("Cannot change permissions of /run/smfi: " + why, r.stderr.decode())
                self.assertFalse(self.sb.exists(SOCK))
        # The mail server's own group may write there.
        os.chown(self.sb.path("/run/smfi"), 0, grp.getgrnam("postfix").gr_gid)
        os.chmod(self.sb.path("/run/smfi"), 0o770)
        self.start_agent()
        self.agent.terminate()
        self.assertEqual(self.agent.wait(10), 0)

    def test_settings_and_daemon_failures(self):
        cases = [
            ('syslog_facility="mail"\nsyslog_class="error"\n', 64, "Missing parameter smfi_sock_path in section smfi"),
            ('smfi_sock_path=""\nsyslog_facility="none"\nsyslog_class=""\n', 64,
             "Invalid value of parameter smfi_sock_path"),
            ('smfi_sock_path="bogus:x"\nsyslog_facility="none"\nsyslog_class=""\n', 69,
             "Cannot connect to milter: unknown socket type bogus"),
            ('smfi_sock_path="inet:notaport@127.0.0.1"\nsyslog_facility="none"\nsyslog_class=""\n', 69,
             "Cannot connect to milter: unknown port notaport"),
            ('smfi_sock_path="inet:2700@no-such-host.invalid"\nsyslog_facility="none"\nsyslog_class=""\n', 69,
             "Cannot connect to milter: unknown host no-such-host.invalid"),
        ]
        # A mode that lets other users in, or a group or user that does not
        # exist, is refused rather than widened or ignored.
        for key, value in (("smfi_sock_mode", "0666"), ("smfi_sock_mode", "0460"), ("smfi_sock_mode", "rw"),
                           ("smfi_sock_group", "no-such-group"), ("smfi_sock_user", "nosuchuser")):
            cases.append((SETTINGS + '%s="%s"\n' % (key, value), 64, "Invalid value of parameter " + key))
        for settings, status, text in cases:
            with self.subTest(settings=settings):
                self.d.write_settings("smfi", settings)
                r = self.sb.run([SMFI], timeout=30)
                self.assertEqual(r.returncode, status, r.stderr.decode())
                self.assertIn(text, r.stderr.decode())
        self.d.stop()
        r = self.sb.run([SMFI], timeout=30)
        self.assertEqual(r.returncode, 69, r.stderr.decode())


if __name__ == "__main__":
    unittest.main()
