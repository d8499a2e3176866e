"""tolva_smtp between real clients and a scripted SMTP server, and between
smtplib, swaks and curl in a client host and Postfix in a server host through
the nftables redirect, with the stand-in daemon deciding the verdicts: a
clean message reaches the server with the agent's headers (whole lines,
folded when long) and repaired line ends, refused messages (a plain body, a
part) never reach it (the server's transaction is reset), a message the
daemon rewrote is dot-stuffed again so nothing in it runs as commands, a
daemon that cannot be reached or fails mid-scan defers, STARTTLS and BDAT
stay away from the server, and no credential shows in the debug lines."""

import email
import email.policy
import hashlib
import os
import signal
import socket
import time
import smtplib
import unittest

import mailservers
from mailservers import Postfix
from proxytest import (SCAN_BOUND, LineClient, agent_output, debug_lines, read_all, section, session, small_spool,
                       start_agent, start_peer, start_transparent, stop)
from sandbox import Sandbox, _children, wait_for
from wire import EICAR

PORT = 12525
PEER = 2525
HEADERS = "add_header_xvirus=yes\nadd_header_received=yes\n"
XVIRUS = (b"X-Virus-Scanner: This message was checked by Vemora Post Shield\r\n\tfor Linux/BSD. For more "
          b"information on Vemora Post Shield,\r\n\tplease, visit our website: http://www.vemora.example/.\r\n")



class SmtpProxy(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox(programs=["tolva_smtp"]).start()
        self.addCleanup(self.sb.close)

    def start(self, extra="", env=None):
        self.daemon = self.sb.start_daemon(settings={"smtp": section(PORT, "127.0.0.1", PEER, extra)})
        self.peer, self.peer_log, self.maildir = start_peer(self.sb, "smtp", PEER)
        self.addCleanup(stop, self.peer)
        self.agent = start_agent(self.sb, "tolva_smtp", PORT, env=env)
        self.addCleanup(stop, self.agent)

    def received(self):
        d = self.maildir
        n = len([f for f in os.listdir(self.sb.path(d)) if f.startswith("in.")])
        return [self.sb.read("%s/in.%d" % (d, i + 1)) for i in range(n)]

    def test_clean_message_with_headers_and_hidden_capabilities(self):
        self.start(HEADERS)
        long_line = b"x" * 100000
        body = (b"Subject: hello\r\n\r\nbare line feed\nkept crlf\r\n..stuffed\r\n" + long_line + b"\n"
                + b"\nlast\r\n")
        got = self.sb.call(session, PORT, [
            (b"EHLO client.example\r\n", b"250 8BITMIME\r\n"),
            (b"AUTH PLAIN AGJvYgBzM2NyZXQ=\r\n", b"\r\n"),
            (b"STARTTLS\r\n", b"\r\n"),
            (b"BDAT 10 LAST\r\n", b"\r\n"),
            (b"MAIL FROM:<alice@example.org> SIZE=100\r\nRCPT TO:<bob@example.net>\r\nRCPT TO:<carol@example.net>\r\n"
             b"DATA\r\n", b"354 Enter mail to TOLVA_SMTP\r\n"),
            (body + b".\r\n", b"\r\n"),
            (b"QUIT\r\n", b"\r\n"),
        ])
        dump = self.sb.dump()
        self.assertEqual(got[1], b"250-fake.example\r\n250-PIPELINING\r\n250-OK\r\n250-OK\r\n250 8BITMIME\r\n")
        self.assertEqual(got[2], b"235 2.7.0 authenticated\r\n")
        self.assertEqual(got[3], b"502 5.5.1 Error: command not implemented by TOLVA_SMTP\r\n")
        self.assertEqual(got[4], b"502 5.5.1 Error: command BDAT not implemented by TOLVA_SMTP\r\n")
        self.assertEqual(got[5], b"250 ok\r\n250 ok\r\n250 ok\r\n354 Enter mail to TOLVA_SMTP\r\n")
        self.assertEqual(got[6], b"250 2.0.0 queued as Q1\r\n", dump)
        self.assertEqual(got[7], b"221 bye\r\n")

        [msg] = self.received()
        self.assertTrue(msg.startswith(b"Received: from client.example (localhost [127.0.0.1])\r\n\tby "), msg[:200])
        first, rest = msg.split(b"\r\n", 1)
        by, rest = rest.split(b"\r\n", 1)
        self.assertRegex(by.decode(), r"^\tby \S+ \(tolva_smtp\); \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}$")
        self.assertEqual(rest, XVIRUS + body.replace(b"\nkept", b"\r\nkept").replace(long_line + b"\n\n",
                                                                                    long_line + b"\r\n\r\n"))
        seen = self.sb.read(self.peer_log)
        self.assertNotIn(b"STARTTLS", seen)
        self.assertNotIn(b"BDAT", seen)
        self.assertEqual(seen.count(b"DATA\r\n"), 1)
        hop = [r for r in self.daemon.requests() if r["command"] == "HOP"]
        self.assertEqual([h["items"].get("user") for h in hop], ["bob@example.net|alice@example.org"])

        wait_for(lambda: any("action=" in m for m in debug_lines(self.sb, "tolva_smtp")), 10, "the action line")
        logged = "\n".join(debug_lines(self.sb, "tolva_smtp"))
        self.assertIn("[AUTH]", logged)
        self.assertIn("[--DATA--]", logged)
        self.assertNotIn("AGJvYgBzM2NyZXQ", logged)

    def test_refused_messages_never_reach_the_server(self):
        self.start()
        verdict = b"TOLVA-STANDIN-VERDICT action=2 av=300 as=100 reason=5 threat=T text=T info=T\r\n"

        def mail(body):
            return (b"MAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.net>\r\nDATA\r\n" + body + b".\r\n")

        got = self.sb.call(session, PORT, [
            (b"HELO me\r\n", b"\r\n"),
            (mail(b"Subject: bad\r\n\r\n" + EICAR + b"\r\n"), b"\r\n354 Enter mail to TOLVA_SMTP\r\n"),
            (b"", b"\r\n"),
            (mail(b"Subject: drop\r\n\r\n" + verdict), b"\r\n354 Enter mail to TOLVA_SMTP\r\n"),
            (b"", b"\r\n"),
            (mail(b"Subject: fine\r\n\r\nok\r\n"), b"\r\n354 Enter mail to TOLVA_SMTP\r\n"),
            (b"", b"\r\n"),
            (b"QUIT\r\n", b"\r\n"),
        ])
        self.assertEqual(got[3], b"550 Rejected by TOLVA_SMTP (infected)\r\n", self.sb.dump())
        self.assertEqual(got[5], b"250 Discarded by TOLVA_SMTP (infected)\r\n")
        self.assertEqual(got[7], b"250 2.0.0 queued as Q1\r\n")
        self.assertEqual(got[8], b"221 bye\r\n")
        self.assertEqual(self.received(), [b"Subject: fine\r\n\r\nok\r\n"])  # no headers when off
        seen = self.sb.read(self.peer_log)
        self.assertEqual(seen.count(b"RSET\r\n"), 2)
        self.assertNotIn(EICAR, seen)

        def with_smtplib():
            s = smtplib.SMTP("127.0.0.1", PORT, timeout=20)
            s.ehlo("me.example")
            tls = s.has_extn("starttls")
            try:
                s.sendmail("a@example.org", ["b@example.net"], b"Subject: v\r\n\r\n" + EICAR + b"\r\n")
                refused = None
            except smtplib.SMTPDataError as e:
                refused = (e.smtp_code, e.smtp_error)
            s.sendmail("a@example.org", ["b@example.net"], b"Subject: clean\r\n\r\nbody\r\n")
            s.quit()
            return tls, refused

        tls, refused = self.sb.call(with_smtplib)
        self.assertFalse(tls)
        self.assertEqual(refused, (550, b"Rejected by TOLVA_SMTP (infected)"))
        self.assertEqual(self.received()[-1], b"Subject: clean\r\n\r\nbody\r\n")

    def test_daemon_unreachable_defers(self):
        self.start()
        self.assertEqual(self.daemon.stop(), 0)
        got = self.sb.call(session, PORT, [
            (b"MAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.net>\r\nDATA\r\n", b"354 Enter mail to TOLVA_SMTP\r\n"),
            (b"Subject: x\r\n\r\nbody\r\n.\r\n", b"\r\n"),
            (b"NOOP\r\n", b"\r\n"),
        ])
        self.assertEqual(got[2], b"450 Deferred by TOLVA_SMTP (daemon error)\r\n", self.sb.dump())
        self.assertEqual(got[3], b"250 ok\r\n")
        self.assertEqual(self.received(), [])

    def test_daemon_closing_mid_reply_defers_in_the_foreground(self):
        self.start(env={"TOLVA_SMTP_RUN2": ""})
        self.daemon.set_control({"close_after": 20, "fault_on": "hop"})
        got = self.sb.call(session, PORT, [
            (b"MAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.net>\r\nDATA\r\n", b"354 Enter mail to TOLVA_SMTP\r\n"),
            (b"Subject: x\r\n\r\nbody\r\n.\r\n", b"\r\n"),
        ])
        self.assertTrue(got[2].startswith(b"450 Deferred by TOLVA_SMTP ("), got[2])
        self.assertEqual(self.received(), [])
        self.sb.wait_syslog(r"Cannot scan")
        self.agent.signal(signal.SIGTERM)  # the foreground worker ends with the process
        self.agent.wait(20)

    def test_full_spool_answers_452_and_serves_on(self):
        spool = small_spool(self.sb)
        self.start(env={"TMPDIR": spool})
        big = b"Subject: big\r\n\r\n" + (b"b" * 78 + b"\r\n") * 30000  # 2.4 MB on a 1 MB spool
        mail = b"MAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.net>\r\nDATA\r\n"

        def run():
            other = LineClient(PORT)
            other.line()
            got = session(PORT, [(mail, b"354 Enter mail to TOLVA_SMTP\r\n"), (big + b".\r\n", b"\r\n"),
                                 (mail, b"354 Enter mail to TOLVA_SMTP\r\n"), (b"Subject: s\r\n\r\nx\r\n.\r\n", b"\r\n")])
            other.send(mail)
            other.until(b"354 Enter mail to TOLVA_SMTP\r\n")
            other.send(b"Subject: o\r\n\r\ny\r\n.\r\n")
            got.append(other.line())
            other.close()
            return got

        got = self.sb.call(run)
        self.assertEqual(got[2], b"452 4.3.1 Insufficient system storage for TOLVA_SMTP\r\n", self.sb.dump())
        self.assertEqual(got[4], b"250 2.0.0 queued as Q1\r\n")
        self.assertEqual(got[5], b"250 2.0.0 queued as Q2\r\n")
        self.assertEqual(self.received(), [b"Subject: s\r\n\r\nx\r\n", b"Subject: o\r\n\r\ny\r\n"])
        self.assertIsNone(self.agent.poll())

    def test_silent_clients_are_not_kept_beside_a_busy_one(self):
        """Each slot ages on its own sockets: a client silent after the
        greeting, and one silent inside its message (while the agent sends
        the server a NOOP byte every few seconds), both end after
        timeout_client while a neighbour in the same worker keeps talking;
        the cut message reaches no one."""
        self.start("timeout_client=2\n")

        def silent(inside_message):
            c = LineClient(PORT, timeout=60)
            c.line()
            if inside_message:
                c.send(b"EHLO a.example\r\nMAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.net>\r\nDATA\r\n")
                c.until(b"354 Enter mail to TOLVA_SMTP\r\n")
                c.send(b"Subject: cut\r\n\r\nfirst line\r\n")
            started = time.monotonic()
            c.rest()
            c.close()
            return time.monotonic() - started

        def busy(seconds):
            c = LineClient(PORT)
            c.line()
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                c.send(b"NOOP\r\n")
                c.line()
                time.sleep(0.3)
            c.send(b"QUIT\r\n")
            out = c.rest()
            c.close()
            return out

        calls = [self.sb.start_call(silent, inside) for inside in (False, True)]
        self.assertEqual(self.sb.call(busy, 14, timeout=40), b"221 bye\r\n")
        for call, what in zip(calls, ("after the greeting", "inside the message")):
            self.assertLess(call.result(60), 10, what + "\n" + self.sb.dump())
        self.assertEqual(self.received(), [])

    def test_verdict_slower_than_the_client_time_out(self):
        """A slot that waits for its verdict is no idle slot: a scan of 3 s
        under timeout_client=1 still delivers the message and its reply."""
        self.start("timeout_client=1\ntimeout_scan=10\n")
        self.daemon.set_control({"delay_ms": 3000, "fault_on": "hop"})
        got = self.sb.call(session, PORT, [
            (b"EHLO a.example\r\n", b"250 8BITMIME\r\n"),
            (b"MAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.net>\r\nDATA\r\n", b"354 Enter mail to TOLVA_SMTP\r\n"),
            (b"Subject: slow\r\n\r\nbody\r\n.\r\n", b"\r\n"),
        ])
        self.assertEqual(got[-1], b"250 2.0.0 queued as Q1\r\n", self.sb.dump())
        self.assertEqual(self.received(), [b"Subject: slow\r\n\r\nbody\r\n"])

    def test_stop_gives_each_session_the_reply_it_is_owed(self):
        """SIGTERM while the server holds a message whose 250 is on its way
        (the server answers 3 s after it stored it): that client gets the
        250 before the stop's 421 (a cut connection would make it send the
        message again, and the server hold two copies); an idle session gets
        the 421 at once; the agent ends once both are served."""
        self.start()
        self.sb.write(self.maildir + "/reply_delay", "3")

        def sessions(port):
            idle = LineClient(port)
            idle.line()
            idle.send(b"EHLO idle.example\r\n")
            idle.until(b"250 8BITMIME\r\n")
            busy = LineClient(port)
            busy.line()
            busy.send(b"EHLO a.example\r\nMAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.net>\r\nDATA\r\n")
            busy.until(b"354 Enter mail to TOLVA_SMTP\r\n")
            busy.send(b"Subject: once\r\n\r\nbody\r\n.\r\n")
            return idle.rest(), busy.rest()

        call = self.sb.start_call(sessions, PORT)
        wait_for(lambda: self.sb.exists(self.maildir + "/in.1"), 20, "the message stored by the server")
        started = time.monotonic()
        self.agent.signal(signal.SIGTERM)
        idle, busy = call.result(30)
        self.assertEqual(idle, b"421 TOLVA_SMTP shutting down, closing connection\r\n")
        self.assertEqual(busy, b"250 2.0.0 queued as Q1\r\n421 TOLVA_SMTP shutting down, closing connection\r\n")
        self.assertEqual(self.agent.wait(20), 0, agent_output(self.sb, "tolva_smtp"))
        self.assertLess(time.monotonic() - started, 8)
        self.assertEqual(self.received(), [b"Subject: once\r\n\r\nbody\r\n"])

    def test_stop_ends_the_agent_cleanly(self):
        self.start()
        self.assertEqual(self.sb.call(session, PORT, [(b"QUIT\r\n", b"\r\n")])[1], b"221 bye\r\n")
        self.agent.signal(signal.SIGTERM)
        self.assertEqual(self.agent.wait(20), 0, agent_output(self.sb, "tolva_smtp"))


class StartWithoutSyslogSettings(unittest.TestCase):
    def test_section_without_syslog_settings(self):
        # A section with neither syslog key, as the integrator writes the
        # "smtp" one: the agent names the missing facility and serves on.
        for program, name in (("tolva_smtp", "smtp"), ("tolva_pop3", "pop3"), ("tolva_imap", "imap"),
                              ("tolva_ftp", "ftp")):
            with self.subTest(program=program), Sandbox(programs=[program]) as sb:
                sb.start_daemon(settings={name: "num_proc = 1\nnum_thrd = 1\nlisten_addr = \"127.0.0.1\"\n"
                                                "listen_port = %d\n" % PORT})
                stop(start_agent(sb, program, PORT))   # it listens
                self.assertIn("Invalid value of parameter syslog_facility", agent_output(sb, program))


class SmtpWithPostfix(unittest.TestCase):
    """smtplib, swaks and curl in host cli, Postfix for example.net in host srv."""

    @classmethod
    def setUpClass(cls):
        start_transparent(cls, "tolva_smtp", 25, PORT,
                          lambda sb: Postfix(sb, host="srv", users=("bob", "carol", "dave", "erin", "fred", "gina")).start(),
                          HEADERS + "timeout_scan=%d\n" % SCAN_BOUND)
        cls.postfix = cls.server

    def tearDown(self):
        self.daemon.set_control({})

    def send(self, rcpt, message, helo="client.example"):
        """smtplib in host cli: None when accepted, else (code, text)."""
        def run(addr):
            s = smtplib.SMTP(addr, 25, local_hostname=helo, timeout=20)
            try:
                s.sendmail("a@example.org", [rcpt], message)
                return None
            except smtplib.SMTPDataError as e:
                return e.smtp_code, e.smtp_error
            finally:
                s.quit()
        return self.sb.call(run, self.srv["addr"], host="cli")

    def delivered(self, user, n=1):
        msgs = self.postfix.wait_messages(user, n)
        return [email.message_from_bytes(m, policy=email.policy.compat32) for m in msgs]

    def test_rewritten_message_stays_one_message(self):
        self.assertIsNone(self.send("bob@example.net", mailservers.REWRITTEN.replace(
            b"after the dot\r\n", b"MAIL FROM:<evil@example.org>\r\nRCPT TO:<bob@example.net>\r\nDATA\r\n"
            b"Subject: smuggled\r\n\r\nsmuggled body\r\n")))
        [msg] = self.delivered("bob")
        body = msg.get_payload()
        self.assertIn("before\n.\nMAIL FROM:<evil@example.org>\n", body, self.postfix.log())
        # Postfix took one message on the agent's connection, not two.
        log = self.postfix.log()
        wait_for(lambda: " disconnect from " in self.postfix.log(), 10, "the agent's disconnect")
        self.assertIn(" data=1 ", self.postfix.log(), log)
        self.assertEqual(len(self.postfix.messages("bob")), 1)

    def test_long_helo_gets_whole_folded_headers(self):
        helo = "h" + "x" * 1200 + ".example"
        r = self.sb.run(["swaks", "--server", self.srv["addr"] + ":25", "--helo", helo, "--from", "a@example.org",
                         "--to", "carol@example.net", "--header", "Subject: long helo", "--body", "text",
                         "--timeout", "20"], host="cli")
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        raw = self.postfix.wait_messages("carol", 1)[0]
        head = raw.split(b"\n\n", 1)[0]
        # The agent's headers: from its Received line to the client's first one.
        ours = head[head.index(b"\nReceived: from hxxx", head.index(b"(Postfix)")):head.index(b"\nDate: ")]
        self.assertTrue(all(len(l) <= 998 for l in ours.split(b"\n")), ours)
        self.assertIn(b"\n\tby ", ours)
        [msg] = self.delivered("carol")
        self.assertEqual(msg["Subject"], "long helo")
        self.assertTrue(msg["X-Virus-Scanner"].startswith("This message was checked by"), head)
        ours = [h for h in msg.get_all("Received") if "(tolva_smtp)" in h]
        self.assertEqual(len(ours), 1, head)
        self.assertTrue(ours[0].startswith("from hxxx"), ours[0])
        self.assertRegex(ours[0], r"\(tolva_smtp\); \w{3}, \d\d \w{3} \d{4}")

    def test_infected_body_and_part_are_refused(self):
        for message in (mailservers.INFECTED_BODY, mailservers.INFECTED_PART):
            self.sb.write("/run/sandbox/infected.eml", message)
            r = self.sb.run(["curl", "-sSv", "--max-time", "20", "smtp://%s" % self.srv["addr"], "--mail-from",
                             "a@example.org", "--mail-rcpt", "dave@example.net", "-T", "/run/sandbox/infected.eml"],
                            host="cli")
            self.assertNotEqual(r.returncode, 0)
            self.assertIn(b"\n< 550 Rejected by TOLVA_SMTP (infected)", r.stderr)
        self.assertIsNone(self.send("dave@example.net", mailservers.CLEAN_PARTS))
        [msg] = self.delivered("dave")
        self.assertEqual(msg["Subject"], "parts")

    def test_daemon_failing_mid_scan_defers_and_the_retry_arrives(self):
        self.daemon.set_control({"close_after": 20, "fault_on": "hop"})
        code, text = self.send("erin@example.net", mailservers.CLEAN)
        self.assertEqual(code, 450, text)
        self.assertEqual(self.postfix.messages("erin"), [])
        self.daemon.set_control({})
        self.assertIsNone(self.send("erin@example.net", mailservers.CLEAN))
        [raw] = self.postfix.wait_messages("erin", 1)
        self.assertTrue(raw.replace(b"\n", b"\r\n").endswith(mailservers.CLEAN.split(b"\r\n\r\n", 1)[1]), raw)

    def test_daemon_restarted_between_messages(self):
        """A kept daemon connection that the daemon closed is never used."""
        self.assertIsNone(self.send("gina@example.net", mailservers.CLEAN_PARTS))
        self.assertEqual(self.daemon.stop(), 0)
        type(self).daemon = self.sb.start_daemon(
            settings={"smtp": section(PORT, extra=HEADERS + "timeout_scan=%d\n" % SCAN_BOUND)})
        self.assertIsNone(self.send("gina@example.net", mailservers.CLEAN_PARTS))
        self.assertEqual(len(self.postfix.wait_messages("gina", 2)), 2)

    def test_daemon_that_never_answers(self):
        """Each stalled scan ends at the scan bound as a temporary failure
        while the worker serves other connections; descriptors come back,
        and SIGTERM ends the agent at once."""
        self.daemon.set_control({"never": 1, "fault_on": "hop"})
        worker = wait_for(lambda: (_children(self.agent.pid) or [None])[0], 10, "the worker process")
        fds = lambda: len(os.listdir("/proc/%d/fd" % worker))
        before = fds()

        def stalled(addr, n):
            """n clients at once, each with a message whose scan stalls."""
            conns = []
            for i in range(n):
                s = smtplib.SMTP(addr, 25, local_hostname="c%d.example" % i, timeout=20)
                s.mail("a@example.org")
                s.rcpt("fred@example.net")
                s.putcmd("data")
                conns.append(s)
            for s in conns:
                assert s.getreply()[0] == 354
                s.send(b"Subject: stalled\r\n\r\nbody\r\n.\r\n")
            started = time.monotonic()
            # Meanwhile a new client gets its greeting and answers.
            other = smtplib.SMTP(addr, 25, local_hostname="other.example", timeout=5)
            served = (other.noop()[0], time.monotonic() - started)
            other.quit()
            replies = [s.getreply() for s in conns]
            waited = time.monotonic() - started
            for s in conns:
                s.quit()
            return served, replies, waited

        served, replies, waited = self.sb.call(stalled, self.srv["addr"], 50, timeout=60, host="cli")
        self.assertEqual(served[0], 250)
        self.assertLess(served[1], SCAN_BOUND - 0.5)
        self.assertEqual({r[0] for r in replies}, {450}, replies[:3])
        self.assertIn(b"Deferred by TOLVA_SMTP", replies[0][1])
        self.assertLess(waited, SCAN_BOUND + 6)
        wait_for(lambda: fds() <= before, 10, "the worker's descriptors to come back (%d)" % before)
        self.assertEqual(self.postfix.messages("fred"), [])  # never accepted unscanned

        # A stop while a scan waits.
        call = self.sb.start_call(stalled, self.srv["addr"], 1, host="cli")
        wait_for(lambda: len([r for r in self.daemon.requests() if r["command"] == "HOP"]) >= 51, 10, "the HOP")
        started = time.monotonic()
        self.agent.signal(signal.SIGTERM)
        self.assertEqual(self.agent.wait(10), 0)
        self.assertLess(time.monotonic() - started, 5)
        try:
            call.result(30)
        except Exception:
            pass  # the client loses its connection: it keeps the message and tries again
        self.assertEqual(self.postfix.messages("fred"), [])
        type(self).agent = start_agent(self.sb, "tolva_smtp", PORT)
        self.addClassCleanup(stop, type(self).agent)


def raw_smtp(addr, data, half_close=False, pace=None):
    """A raw client on addr:25 that writes data at once (or, with pace, its
    lines over pace seconds), ends its sending when half_close, and returns
    everything it reads up to the end of the connection."""
    c = socket.create_connection((addr, 25), timeout=30)
    try:
        if pace:
            lines = data.splitlines(keepends=True)
            started = time.monotonic()
            for i, line in enumerate(lines):
                c.sendall(line)
                # a slow sender: the next line when its share of the time is up
                time.sleep(max(0.0, started + pace * (i + 1) / len(lines) - time.monotonic()))
        else:
            c.sendall(data)
        if half_close:
            c.shutdown(socket.SHUT_WR)
    except BaseException:
        c.close()
        raise
    return read_all(c)


def envelope(rcpt, body, helo=b"EHLO raw.example\r\n"):
    return (helo + b"MAIL FROM:<a@example.org>\r\nRCPT TO:<" + rcpt + b">\r\nDATA\r\n" + body + b".\r\n")


class SmtpRawClientsWithPostfix(unittest.TestCase):
    """Raw clients in host cli, Postfix with a short idle time-out (5 s) in
    host srv: pipelining around AUTH and BDAT, a client that half-closes, a
    slow upload."""

    @classmethod
    def setUpClass(cls):
        start_transparent(cls, "tolva_smtp", 25, PORT,
                          lambda sb: Postfix(sb, host="srv", users=("hank", "ida", "jay", "kim", "mia", "ned"),
                                             extra="smtpd_timeout = 5s\n").start(),
                          "timeout_scan=%d\n" % SCAN_BOUND)
        cls.postfix = cls.server

    def raw(self, data, **kw):
        return self.sb.call(raw_smtp, self.srv["addr"], data, host="cli", timeout=60, **kw)

    def only_clean_arrives(self, user):
        """After the refused tries, a clean message to user: it arrives, and
        it is the only one."""
        got = self.raw(envelope(user.encode() + b"@example.net", mailservers.CLEAN) + b"QUIT\r\n")
        self.assertIn(b"\r\n221 ", got)
        [raw] = self.postfix.wait_messages(user, 1)
        wait_for(lambda: self.postfix.log().count(" disconnect from ") >= 1, 10, "the disconnects")
        self.assertEqual(len(self.postfix.messages(user)), 1, self.postfix.log()[-3000:])
        self.assertNotIn(EICAR, raw)

    def test_pipelined_auth_and_bdat_never_pass_a_message_unscanned(self):
        bad = mailservers.INFECTED_BODY
        cases = [
            # AUTH with its initial response and the whole transaction behind it
            b"EHLO raw.example\r\nAUTH PLAIN AGJvYgBzM2NyZXQ=\r\n" + envelope(b"hank@example.net", bad, b""),
            # AUTH without one: Postfix refuses it, and the next lines are commands
            b"EHLO raw.example\r\nAUTH LOGIN\r\n" + envelope(b"hank@example.net", bad, b""),
            # BDAT after a tab, in lower case
            b"EHLO raw.example\r\nMAIL FROM:<a@example.org>\r\nRCPT TO:<hank@example.net>\r\n"
            b"bdat\t%d LAST\r\n" % len(bad) + bad,
        ]
        answers = (b"503 5.5.1 Error: authentication not enabled", b"503 5.5.1 Error: authentication not enabled",
                   b"502 5.5.1 Error: command BDAT not implemented by TOLVA_SMTP")
        for data, answer in zip(cases, answers):
            with self.subTest(data=data[:60]):
                got = self.raw(data + b"QUIT\r\n")
                self.assertIn(b"\r\n221 ", got)
                self.assertIn(answer, got)
                if b"AUTH" in data:
                    self.assertIn(b"550 Rejected by TOLVA_SMTP (infected)", got)
        self.only_clean_arrives("hank")

    def test_half_closed_client_gets_its_replies(self):
        got = self.raw(envelope(b"ida@example.net", mailservers.CLEAN) + b"QUIT\r\n", half_close=True)
        self.assertIn(b"\r\n354 Enter mail to TOLVA_SMTP\r\n250 2.0.0 Ok: queued as ", got)
        self.assertTrue(got.endswith(b"\r\n221 2.0.0 Bye\r\n"), got)
        self.assertEqual(len(self.postfix.wait_messages("ida", 1)), 1)
        # Half-closed after an infected message: the refusal, then the bye.
        got = self.raw(envelope(b"ida@example.net", mailservers.INFECTED_BODY) + b"QUIT\r\n", half_close=True)
        self.assertIn(b"\r\n550 Rejected by TOLVA_SMTP (infected)\r\n221 2.0.0 Bye\r\n", got)
        # The transparent set-up has no server_addr, and that is no fault.
        self.assertFalse([l for l in self.sb.syslog() if "Invalid value of parameter" in l["msg"]])

    def test_message_lines_arrive_as_they_would_direct(self):
        """A corpus of message lines the server itself may keep or change
        (bare LFs and CRs, CRs before the LF, lines at Postfix's 2048-byte
        record edge and at the agent's 64 KiB read edge, dots, 8-bit bytes)
        is stored byte for byte as Postfix stores it when the same client
        talks to it directly."""
        lines = [
            b"bare lf\nkept crlf\r\n\nempty above\n",
            b"x\r\r\n\r\r\r\n\ry\r\nbare\rcr\r\ntrailing \r \r\n",
            b"q" * 65535 + b"\r\r\nafter the edge\r\n",
            b"q" * 65534 + b"\r\r\r\n" + b"r" * 65536 + b"\r\n",
            b"a" * 2047 + b"\n" + b"b" * 2047 + b"\r\n" + b"c" * 2046 + b"\r\r\n" + b"d" * 2048 + b"\r\n",
            b"e" * 2047 + b"\r\r\n" + b"f" * 4095 + b"\r\n" + b"g" * 100000 + b"\n",
            b"..stuffed\r\n. not the end\r\n..\r\n.\r.\r\n",
            bytes(range(128, 256)) + b"\r\n\t\x0b\x0c\r\n",
        ]
        corpus = [b"X-Corpus: %d\r\nSubject: corpus\r\n\r\n" % k + body for k, body in enumerate(lines)]

        def send(user):
            return b"".join(envelope(user + b"@example.net", m, b"" if k else b"EHLO raw.example\r\n")
                            for k, m in enumerate(corpus)) + b"QUIT\r\n"

        direct = self.sb.call(raw_smtp, "127.0.0.1", send(b"mia"), host="srv", timeout=60)
        proxied = self.raw(send(b"ned"))
        self.assertEqual(direct.count(b"250 2.0.0 Ok: queued as "), len(corpus), direct[-500:])
        self.assertEqual(proxied.count(b"250 2.0.0 Ok: queued as "), len(corpus), proxied[-500:])

        def stored(user):
            # The body, by corpus number (Postfix completes the header of a
            # message from its own host, the direct one).
            out = {}
            for raw in self.postfix.wait_messages(user, len(corpus)):
                text = raw[raw.index(b"X-Corpus: "):]
                out[int(text[10:text.index(b"\n")])] = text[text.index(b"\n\n"):]
            return out

        mine, theirs = stored("ned"), stored("mia")
        self.assertEqual(sorted(mine), list(range(len(corpus))))
        for k in range(len(corpus)):
            with self.subTest(message=k):
                self.assertEqual(hashlib.sha256(mine[k]).hexdigest(), hashlib.sha256(theirs[k]).hexdigest(),
                                 "first difference at byte %d" % next(
                                     (i for i, (a, b) in enumerate(zip(mine[k], theirs[k])) if a != b),
                                     min(len(mine[k]), len(theirs[k]))))

    def test_upload_slower_than_the_servers_idle_time_out(self):
        body = b"Subject: slow\r\n\r\n" + b"".join(b"line %d\r\n" % i for i in range(24))
        before = len(self.postfix.log())
        got = self.raw(envelope(b"jay@example.net", body) + b"QUIT\r\n", pace=12)
        self.assertIn(b"250 2.0.0 Ok: queued as ", got, self.postfix.log()[-2000:])
        self.assertNotIn(b"421", got)
        [raw] = self.postfix.wait_messages("jay", 1)
        self.assertTrue(raw.endswith(b"line 23\n"), raw[-200:])
        self.assertNotIn("timeout after", self.postfix.log()[before:])



class SmtpStopWithPostfix(unittest.TestCase):
    """Postfix whose end-of-data restrictions take 3 s, so that its reply to
    a message it holds is on its way when the agent is told to stop."""

    @classmethod
    def setUpClass(cls):
        start_transparent(cls, "tolva_smtp", 25, PORT,
                          lambda sb: Postfix(sb, host="srv", users=("oda",),
                                             extra="smtpd_end_of_data_restrictions = sleep 3, permit\n").start())
        cls.postfix = cls.server

    def test_stop_while_a_message_awaits_its_reply(self):
        def sessions(addr):
            idle = LineClient(25, addr, timeout=30)
            idle.line()
            busy = LineClient(25, addr, timeout=30)
            busy.line()
            busy.send(b"EHLO a.example\r\nMAIL FROM:<a@example.org>\r\nRCPT TO:<oda@example.net>\r\nDATA\r\n")
            busy.until(b"354 Enter mail to TOLVA_SMTP\r\n")
            busy.send(b"Message-ID: <stopped@example.org>\r\nSubject: once\r\n\r\nbody\r\n.\r\n")
            return idle.rest(), busy.rest()

        call = self.sb.start_call(sessions, self.srv["addr"], host="cli")
        wait_for(lambda: "message-id=<stopped@example.org>" in self.postfix.log(), 20, "Postfix reading the message")
        self.agent.signal(signal.SIGTERM)
        idle, busy = call.result(30)
        bye = b"421 TOLVA_SMTP shutting down, closing connection\r\n"
        self.assertEqual(idle, bye)
        self.assertRegex(busy, rb"^250 2\.0\.0 Ok: queued as \w+\r\n" + bye + rb"$")
        self.assertEqual(self.agent.wait(20), 0, agent_output(self.sb, "tolva_smtp"))
        [raw] = self.postfix.wait_messages("oda", 1)
        self.assertTrue(raw.endswith(b"\n\nbody\n"), raw)


class SmtpUploadWithinPostfixLimits(unittest.TestCase):
    """Postfix counts every NOOP as a junk command (100 a transaction by
    default, then each one is an error, and 20 errors end the session):
    a slow upload must cost it one junk command, however long it lasts.
    Here with both limits at 1 (Postfix's own values under stress) and a
    5 s idle time-out."""

    @classmethod
    def setUpClass(cls):
        start_transparent(cls, "tolva_smtp", 25, PORT,
                          lambda sb: Postfix(sb, host="srv", users=("lee",),
                                             extra="smtpd_timeout = 5s\nsmtpd_junk_command_limit = 1\n"
                                                   "smtpd_hard_error_limit = 1\n").start())
        cls.postfix = cls.server

    def test_upload_of_many_idle_time_outs(self):
        body = b"Subject: slow\r\n\r\n" + b"".join(b"line %d\r\n" % i for i in range(40))
        before = len(self.postfix.log())
        got = self.sb.call(raw_smtp, self.srv["addr"], envelope(b"lee@example.net", body) + b"QUIT\r\n", pace=20,
                           host="cli", timeout=60)
        log = self.postfix.log()[before:]
        self.assertIn(b"250 2.0.0 Ok: queued as ", got, log[-2000:])
        self.assertNotIn(b"421", got)
        [raw] = self.postfix.wait_messages("lee", 1)
        self.assertTrue(raw.endswith(b"line 39\n"), raw[-200:])
        self.assertNotIn("too many errors", log)
        self.assertNotIn("timeout after", log)

if __name__ == "__main__":
    unittest.main()
