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
import os
import signal
import socket
import time
import smtplib
import unittest

import mailservers
from mailservers import Postfix
from proxytest import (SCAN_BOUND, agent_output, debug_lines, section, session, start_agent, start_peer,
                       start_transparent, stop)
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


if __name__ == "__main__":
    unittest.main()
