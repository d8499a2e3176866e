"""tolva_smtp between real clients and a scripted SMTP server, with the
stand-in daemon deciding the verdicts: a clean message reaches the server
with the agent's headers and repaired line ends, refused messages never reach
it (the server's transaction is reset), a daemon that cannot be reached
defers, STARTTLS and BDAT stay away from the server, and no credential shows
in the debug lines."""

import os
import signal
import smtplib
import unittest

from proxytest import agent_output, debug_lines, session, section, start_agent, start_peer, stop
from sandbox import Sandbox, wait_for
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


if __name__ == "__main__":
    unittest.main()
