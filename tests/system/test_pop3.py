"""tolva_pop3 between real clients and a scripted POP3 server, and between
poplib and curl in a client host and dovecot in a server host through the
nftables redirect, with the stand-in daemon deciding the verdicts: clean
messages pass byte for byte under the agent's own status line, infected ones
(a plain body, a part) are replaced by an error line, a message the daemon
rewrote is dot-stuffed again, a daemon that cannot be reached or fails
mid-scan blocks the message, STLS is hidden, and no credential shows in the
debug lines."""

import base64
import hashlib
import os
import poplib
import signal
import time
import unittest

import mailservers
from mailservers import Dovecot, MailutilsPop3
from proxytest import (SCAN_BOUND, LineClient, agent_output, debug_lines, section, session, session_beside_another,
                       small_spool, start_agent, start_peer, start_transparent, stop, transparent_hosts)
from sandbox import Sandbox, wait_for
from wire import EICAR

PORT = 11110
PEER = 1110
CLEAN = b"From: a@example\r\nSubject: hi\r\n\r\nline one\r\n.dot-stuffed line\r\n..two dots\r\nlast\r\n"
INFECTED = b"From: b@example\r\nSubject: bad\r\n\r\n" + EICAR + b"\r\n"
BLOCKED = b"-ERR Blocked by TOLVA_POP3\r\n"
# The mailbox of the fetchmail runs: clean messages around infected ones.
FETCHED = [mailservers.CLEAN, mailservers.INFECTED_BODY, mailservers.CLEAN_PARTS, mailservers.INFECTED_PART,
           b"From: a@example.org\r\nSubject: last\r\n\r\n" + b"long line " * 90 + b"\r\n"]


def stuffed(msg):
    return b"".join((b"." + l if l.startswith(b".") else l) + b"\r\n" for l in msg.split(b"\r\n")[:-1])



class Pop3Proxy(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox(programs=["tolva_pop3"]).start()
        self.addCleanup(self.sb.close)

    def start(self, text, messages=(CLEAN, INFECTED)):
        self.daemon = self.sb.start_daemon(settings={"pop3": text})
        self.peer, self.peer_log, _ = start_peer(self.sb, "pop3", PEER, messages)
        self.addCleanup(stop, self.peer)
        self.agent = start_agent(self.sb, "tolva_pop3", PORT)
        self.addCleanup(stop, self.agent)

    def summaries(self):
        return [m for m in debug_lines(self.sb, "tolva_pop3") if "action=" in m]

    def test_session_scans_retr_and_keeps_credentials_out_of_the_log(self):
        self.start(section(PORT, "127.0.0.1", PEER))
        got = self.sb.call(session, PORT, [
            (b"USER alice\r\n", b"\r\n"),
            (b"PASS s3cret-pass\r\n", b"\r\n"),
            (b"CAPA\r\n", b"\r\n.\r\n"),
            (b"RETR 1\r\n", b"\r\n.\r\n"),
            (b"RETR 2\r\n", b"\r\n"),
            (b"RETR 9\r\n", b"\r\n"),
            (b"TOP 2 0\r\n", b"\r\n"),
            (b"LIST\r\nLIST 1\r\n", b"\r\n.\r\n+OK 1 1\r\n"),
            (b"AUTH PLAIN\r\n", b"\r\n"),
            (b"AHVzZXIAc2VjcmV0\r\n", b"\r\n"),
            (b"APOP mrose c4c9334bac560ecc979e58001b3e22fb\r\n", b"\r\n"),
            (b"QUIT\r\n", b"\r\n"),
        ])
        dump = self.sb.dump()
        self.assertEqual(got[0], b"+OK fake pop3 ready\r\n")
        self.assertEqual(got[3], b"+OK list follows\r\nUSER\r\nUIDL\r\nTOP\r\n.\r\n")  # no STLS
        # The clean message exactly as the server sent it, dot-stuffing kept.
        self.assertEqual(got[4], b"+OK Accepted by TOLVA_POP3\r\n" + stuffed(CLEAN) + b".\r\n", dump)
        self.assertEqual(got[5], BLOCKED, dump)
        self.assertEqual(got[6], b"-ERR no such message\r\n")
        self.assertEqual(got[7], BLOCKED)  # TOP is scanned like RETR
        self.assertEqual(got[8], b"+OK\r\n1 %d\r\n2 %d\r\n.\r\n+OK 1 1\r\n" % (len(CLEAN), len(INFECTED)))
        self.assertEqual(got[9:], [b"+ \r\n", b"+OK authenticated\r\n", b"+OK\r\n", b"+OK bye\r\n"])

        hops = [r for r in self.daemon.requests() if r["command"] == "HOP"]
        self.assertEqual(len(hops), 3, dump)
        self.assertEqual(hops[0]["items"].get("user"), "127.0.0.1|127.0.0.1", hops[0])
        # The server got every request unchanged, credentials included.
        seen = self.sb.read(self.peer_log)
        self.assertIn(b"PASS s3cret-pass\r\nCAPA\r\n", seen)
        self.assertIn(b"AHVzZXIAc2VjcmV0\r\n", seen)

        wait_for(lambda: len(self.summaries()) >= 3, 10, "the action lines")
        self.assertTrue(self.summaries()[0].endswith('action="accepted"'), self.summaries())
        self.assertTrue(self.summaries()[1].endswith('action="rejected"'), self.summaries())
        logged = "\n".join(debug_lines(self.sb, "tolva_pop3"))
        self.assertIn("[PASS]", logged)
        self.assertIn("[APOP]", logged)
        for secret in ("s3cret-pass", "AHVzZXIAc2VjcmV0", "c4c9334bac", "mrose"):
            self.assertNotIn(secret, logged)

    def test_verdict_slower_than_the_client_time_out(self):
        """A slot that waits for its verdict is no idle slot: a scan of 3 s
        under timeout_client=1 still delivers the message."""
        self.start(section(PORT, "127.0.0.1", PEER, "timeout_client=1\ntimeout_scan=10\n"))
        self.daemon.set_control({"delay_ms": 3000, "fault_on": "hop"})
        got = self.sb.call(session, PORT, [(b"RETR 1\r\n", b"\r\n.\r\n")])
        self.assertEqual(got[1], b"+OK Accepted by TOLVA_POP3\r\n" + stuffed(CLEAN) + b".\r\n", self.sb.dump())

    def test_poplib_client(self):
        self.start(section(PORT, "127.0.0.1", PEER))

        def run():
            p = poplib.POP3("127.0.0.1", PORT, timeout=20)
            p.user("bob")
            p.pass_("pw")
            caps = p.capa()
            stat = p.stat()
            resp, lines, _ = p.retr(1)
            try:
                p.retr(2)
                blocked = None
            except poplib.error_proto as e:
                blocked = e.args[0]
            p.quit()
            return caps, stat, resp, lines, blocked

        caps, stat, resp, lines, blocked = self.sb.call(run)
        self.assertNotIn("STLS", caps)
        self.assertEqual(stat[0], 2)
        self.assertEqual(resp, b"+OK Accepted by TOLVA_POP3")
        self.assertEqual(b"\r\n".join(lines) + b"\r\n", CLEAN)
        self.assertEqual(blocked, b"-ERR Blocked by TOLVA_POP3")

    def test_daemon_unreachable_blocks_the_message(self):
        self.start(section(PORT, "127.0.0.1", PEER))
        self.assertEqual(self.daemon.stop(), 0)
        got = self.sb.call(session, PORT, [(b"RETR 1\r\n", b"\r\n"), (b"NOOP\r\n", b"\r\n")], )
        self.assertEqual(got[1:], [BLOCKED, b"+OK\r\n"], self.sb.dump())
        wait_for(lambda: self.summaries(), 10, "the action line")
        self.assertIn('action="deferred"', self.summaries()[0])

    def test_client_gone_while_a_message_is_delivered(self):
        big = b"Subject: big\r\n\r\n" + b"y" * 998 + b"\r\n" + (b"z" * 78 + b"\r\n") * 30000
        self.start(section(PORT, "127.0.0.1", PEER), messages=(CLEAN, INFECTED, big))

        def leave():
            c = LineClient(PORT)
            c.line()
            c.send(b"RETR 3\r\n")
            c.until(b"Accepted by TOLVA_POP3\r\n")
            c.close()  # gone while the rest is still on its way

        self.sb.call(leave)
        wait_for(lambda: any("Connection close success" in m for m in debug_lines(self.sb, "tolva_pop3")), 20,
                 "the slot to be freed")
        got = self.sb.call(session, PORT, [(b"RETR 1\r\n", b"\r\n.\r\n"), (b"QUIT\r\n", b"\r\n")])
        self.assertEqual(got[1], b"+OK Accepted by TOLVA_POP3\r\n" + stuffed(CLEAN) + b".\r\n")

    def test_full_spool_fails_one_message_only(self):
        """A message the spool cannot hold is refused; the session goes on,
        and so does another session of the same worker."""
        big = b"Subject: big\r\n\r\n" + (b"b" * 78 + b"\r\n") * 30000  # 2.4 MB on a 1 MB spool
        spool = small_spool(self.sb)
        self.daemon = self.sb.start_daemon(settings={"pop3": section(PORT, "127.0.0.1", PEER)})
        self.peer, self.peer_log, _ = start_peer(self.sb, "pop3", PEER, (CLEAN, big))
        self.addCleanup(stop, self.peer)
        self.agent = start_agent(self.sb, "tolva_pop3", PORT, env={"TMPDIR": spool})
        self.addCleanup(stop, self.agent)

        got = self.sb.call(session_beside_another, PORT, [(b"RETR 2\r\n", b"\r\n"), (b"RETR 1\r\n", b"\r\n.\r\n"),
                                                        (b"QUIT\r\n", b"\r\n")], (b"RETR 1\r\n", b"\r\n.\r\n"))
        self.assertEqual(got[1], BLOCKED, self.sb.dump())
        self.assertEqual(got[2], b"+OK Accepted by TOLVA_POP3\r\n" + stuffed(CLEAN) + b".\r\n")
        self.assertEqual(got[3], b"+OK bye\r\n")
        self.assertEqual(got[4], b"+OK Accepted by TOLVA_POP3\r\n" + stuffed(CLEAN) + b".\r\n")
        self.assertIsNone(self.agent.poll())
        self.sb.wait_syslog(r"Cannot write to temporary file")

    def restart(self, text):
        self.agent.signal(signal.SIGTERM)
        self.agent.wait(10)
        self.daemon.write_settings("pop3", text)
        self.agent = start_agent(self.sb, "tolva_pop3", PORT)
        self.addCleanup(stop, self.agent)

    def test_server_unreachable_self_connection_and_idle_time_out(self):
        def first(port):
            c = LineClient(port)
            out = c.rest()
            c.close()
            return out

        fail = b"-ERR TOLVA_POP3 cannot connect server, closing connection\r\n"
        self.start(section(PORT, "127.0.0.1", PEER + 1))  # nothing listens there
        self.assertEqual(self.sb.call(first, PORT), fail)
        # The agent itself as the configured server: refused, not looped.
        self.restart(section(PORT, "127.0.0.1", PORT))
        self.assertEqual(self.sb.call(first, PORT), fail)
        self.sb.wait_syslog(r"Invalid value of parameter server_addr")
        self.assertEqual(len(self.daemon.requests()), 2)  # only the two settings fetches
        # An idle connection ends after timeout_client without events.
        self.restart(section(PORT, "127.0.0.1", PEER, "timeout_client=1\n"))
        self.assertEqual(self.sb.call(first, PORT), b"+OK fake pop3 ready\r\n")
        self.sb.wait_syslog(r"Timeout connection")

    def test_bad_settings_end_the_start(self):
        self.daemon = self.sb.start_daemon(settings={"pop3": section(PORT, num_thrd=52)})
        r = self.sb.run(["/opt/vemora/tolva/bin/tolva_pop3"], timeout=30)
        self.assertEqual(r.returncode, 64, r.stderr)
        self.assertIn(b"Invalid value of parameter num_thrd", r.stderr)
        self.daemon.write_settings("pop3", section(PORT).replace('listen_addr="0.0.0.0"\n', ""))
        r = self.sb.run(["/opt/vemora/tolva/bin/tolva_pop3"], timeout=30)
        self.assertEqual(r.returncode, 64, r.stderr)
        self.assertIn(b"Missing parameter listen_addr in section pop3", r.stderr)
        self.daemon.stop()
        r = self.sb.run(["/opt/vemora/tolva/bin/tolva_pop3"], timeout=30)
        self.assertEqual(r.returncode, 69, r.stderr)

    def test_transparent_redirect(self):
        cli, srv = transparent_hosts(self.sb, [110], PORT)
        self.daemon = self.sb.start_daemon(settings={"pop3": section(PORT)})  # no server_addr
        self.peer, self.peer_log, _ = start_peer(self.sb, "pop3", 110, (CLEAN,), host="srv")
        self.addCleanup(stop, self.peer)
        self.agent = start_agent(self.sb, "tolva_pop3", PORT)
        self.addCleanup(stop, self.agent)

        got = self.sb.call(session, 110, [(b"RETR 1\r\n", b"\r\n.\r\n"), (b"QUIT\r\n", b"\r\n")],
                           addr=srv["addr"], host="cli")
        self.assertEqual(got[1], b"+OK Accepted by TOLVA_POP3\r\n" + stuffed(CLEAN) + b".\r\n", self.sb.dump())
        hop = [r for r in self.daemon.requests() if r["command"] == "HOP"][0]
        self.assertEqual(hop["items"].get("user"), "%s|%s" % (srv["addr"], cli["addr"]))
        # Addressed to the agent itself without a configured server: refused.
        def direct():
            c = LineClient(PORT, cli["local"])
            out = c.rest()
            c.close()
            return out
        self.assertEqual(self.sb.call(direct, host="cli"),
                         b"-ERR TOLVA_POP3 cannot connect server, closing connection\r\n", agent_output(self.sb, "tolva_pop3"))
        # No server_addr is no fault of the transparent set-up: only the connection is named.
        self.sb.wait_syslog(r"Connection from %s not redirected and no server_addr set" % cli["addr"])
        self.assertFalse([l for l in self.sb.syslog() if "Invalid value of parameter" in l["msg"]])


class FetchmailClient:
    """fetchmail in host cli against the server in host srv (through the
    redirect to the agent)."""

    def fetchmail(self, user, *args):
        """fetchmail in host cli for user, every message it takes stored in a
        file of its own: (exit status, output, the messages in order)."""
        d = "/run/sandbox/fetchmail-" + user
        os.makedirs(self.sb.path(d + "/got"), exist_ok=True)
        self.sb.write(d + "/rc", 'poll %s protocol pop3 port 110 user "%s" password "pw" no rewrite sslproto ""\n'
                      '  mda "cat > $(mktemp %s/got/m.XXXXXXXX)"\n' % (self.srv["addr"], user, d))
        os.chmod(self.sb.path(d + "/rc"), 0o600)
        r = self.sb.run(["fetchmail", "-f", d + "/rc", "-i", d + "/ids", "--pidfile", d + "/pid", "--nosyslog",
                         "--invisible", "-v", "-t", "20"] + list(args), host="cli", timeout=60,
                        env={"HOME": d})
        names = sorted(os.listdir(self.sb.path(d + "/got")), key=lambda n: os.stat(self.sb.path(d + "/got/" + n)).st_mtime_ns)
        return r.returncode, (r.stdout + r.stderr).decode(errors="replace"), [self.sb.read(d + "/got/" + n) for n in names]



class Pop3WithDovecot(FetchmailClient, unittest.TestCase):
    """poplib and curl in host cli, dovecot (offering STLS) in host srv."""

    @classmethod
    def setUpClass(cls):
        def dovecot(sb):
            d = Dovecot(sb, host="srv", tls=True, users={"alice": "pw", "fred": "pw", "gina": "pw"}).start()
            for m in (mailservers.CLEAN, mailservers.INFECTED_BODY, mailservers.INFECTED_PART, mailservers.REWRITTEN):
                d.deliver("alice", m)
            for user in ("fred", "gina"):
                for m in FETCHED:
                    d.deliver(user, m)
            return d
        start_transparent(cls, "tolva_pop3", 110, PORT, dovecot, "timeout_scan=%d\n" % SCAN_BOUND)

    def tearDown(self):
        self.daemon.set_control({})

    def pop3(self, steps, background=False):
        """Runs steps(poplib.POP3) logged in as alice in host cli (the call's
        handle when in the background)."""
        def run(addr):
            p = poplib.POP3(addr, 110, timeout=20)
            p.user("alice")
            p.pass_("pw")
            out = steps(p)
            p.quit()
            return out
        call = self.sb.start_call(run, self.srv["addr"], host="cli")
        return call if background else call.result(30)

    def test_messages_by_verdict_and_stuffing_after_a_rewrite(self):
        def steps(p):
            out = [p.capa()]
            for i in range(1, 5):
                try:
                    out.append(p.retr(i)[1])
                except poplib.error_proto as e:
                    out.append(e.args[0])
            out.append(p.stat())  # the session is still in step after the rewritten message
            return out

        caps, clean, body, part, rewritten, stat = self.pop3(steps)
        dump = self.sb.dump() + self.server.log()
        self.assertIn("UIDL", caps)
        self.assertNotIn("STLS", caps)
        self.assertEqual(b"\r\n".join(clean) + b"\r\n", mailservers.CLEAN, dump)
        self.assertEqual(body, b"-ERR Blocked by TOLVA_POP3")
        self.assertEqual(part, b"-ERR Blocked by TOLVA_POP3")
        self.assertEqual(rewritten[-3:], [b"before", b".", b"after the dot"], dump)
        self.assertEqual(stat[0], 4)
        # The daemon scanned each message as stored, without the wire's stuffing.
        hops = [r for r in self.daemon.requests() if r["command"] == "HOP"]
        self.assertEqual(hops[0]["extra"]["fd"]["sha256"], hashlib.sha256(mailservers.CLEAN).hexdigest())

    def test_fetchmail_gets_every_clean_message_and_no_infected_one(self):
        clean = [m.replace(b"\r\n", b"\n") for m in FETCHED if EICAR not in m]
        for user, args in (("fred", ()), ("gina", ("--fetchall", "--keep"))):
            with self.subTest(mode=args or "default"):
                hops = len([r for r in self.daemon.requests() if r["command"] == "HOP"])
                rc, out, got = self.fetchmail(user, *args)
                self.assertEqual(got, clean, out + self.sb.dump())
                self.assertEqual(len([r for r in self.daemon.requests() if r["command"] == "HOP"]) - hops,
                                 len(FETCHED), out)
                # The infected messages stay on the server (default mode deletes what it fetched).
                left = self.pop3_as(user, lambda p: p.stat()[0])
                self.assertEqual(left, len(FETCHED) if args else len(FETCHED) - len(clean), out)

    def pop3_as(self, user, steps):
        def run(addr):
            p = poplib.POP3(addr, 110, timeout=20)
            p.user(user)
            p.pass_("pw")
            out = steps(p)
            p.quit()
            return out
        return self.sb.call(run, self.srv["addr"], host="cli")

    def test_curl_with_tls_wanted_gets_plain_text(self):
        url = "pop3://alice:pw@%s/" % self.srv["addr"]
        r = self.sb.run(["curl", "-sS", "--ssl", "--max-time", "20", url + "1"], host="cli")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, mailservers.CLEAN)
        r = self.sb.run(["curl", "-sS", "--max-time", "20", url + "2"], host="cli")
        self.assertNotEqual(r.returncode, 0)
        self.assertNotIn(mailservers.EICAR, r.stdout)

    def test_daemon_failing_mid_scan_blocks_and_the_session_goes_on(self):
        self.daemon.set_control({"close_after": 20, "fault_on": "hop"})

        def steps(p):
            try:
                p.retr(1)
                got = None
            except poplib.error_proto as e:
                got = e.args[0]
            return got, p.noop()

        self.assertEqual(self.pop3(steps), (b"-ERR Blocked by TOLVA_POP3", b"+OK"))

    def test_daemon_that_never_answers(self):
        """A stalled scan blocks the message at the scan bound while the
        worker serves another session, and SIGTERM ends the agent at once."""
        self.daemon.set_control({"never": 1, "fault_on": "hop"})

        def retr(p):
            started = time.monotonic()
            try:
                p.retr(1)
                got = None
            except poplib.error_proto as e:
                got = e.args[0]
            return got, time.monotonic() - started

        stalled = self.pop3(retr, background=True)
        wait_for(lambda: any(r["command"] == "HOP" and r["fault"] == "never" for r in self.daemon.requests()), 10,
                 "a stalled scan")
        started = time.monotonic()
        self.assertEqual(self.pop3(lambda p: p.stat()[0]), 4)
        self.assertLess(time.monotonic() - started, SCAN_BOUND - 0.5)
        got, waited = stalled.result(20)
        self.assertEqual(got, b"-ERR Blocked by TOLVA_POP3")
        self.assertLess(waited, SCAN_BOUND + 4)
        hops = len([r for r in self.daemon.requests() if r["command"] == "HOP"])
        call = self.pop3(retr, background=True)
        wait_for(lambda: len([r for r in self.daemon.requests() if r["command"] == "HOP"]) > hops, 10, "the HOP")
        started = time.monotonic()
        self.agent.signal(signal.SIGTERM)
        self.assertEqual(self.agent.wait(10), 0)
        self.assertLess(time.monotonic() - started, 5)
        self.assertRaises(Exception, call.result, 20)  # the session ends without the message
        type(self).agent = start_agent(self.sb, "tolva_pop3", PORT)
        self.addClassCleanup(stop, type(self).agent)


# Message 1 of the exchange tests: infected, with body lines that begin with
# "-" and "+", which a proxy out of step would hand out as status lines.
AUTH_INFECTED = b"From: a@example.org\r\nSubject: x\r\n\r\n-" + EICAR + b"\r\n+" + EICAR + b"\r\nend\r\n"
PLAIN = base64.b64encode(b"\0alice\0pw")


def raw_steps(addr, steps):
    """After the greeting, sends each (bytes, marker) and reads up to marker;
    then QUIT and everything up to the end of the stream."""
    c = LineClient(110, addr, timeout=8)
    got = c.line()
    for chunk, marker in steps + [(b"QUIT\r\n", None)]:
        c.send(chunk)
        try:
            got += c.until(marker) if marker else c.rest()
        except Exception as e:  # a lost or swallowed reply
            got += c.buf + b"<<" + repr(e).encode() + b">>"
            break
    c.close()
    return got


class Pop3AuthExchange(unittest.TestCase):
    """Raw clients in host cli pipeline around an AUTH exchange with dovecot
    (which offers PIPELINING) in host srv: what they send is read as dovecot
    reads it, so no message passes unscanned, every reply comes in order,
    and no credential shows in the debug lines."""

    @classmethod
    def setUpClass(cls):
        def dovecot(sb):
            # mallory's password is "iKapw": its base64 begins with "aUth".
            d = Dovecot(sb, host="srv", users={"alice": "pw", "mallory": "iKapw"}).start()
            for user in ("alice", "mallory"):
                d.deliver(user, AUTH_INFECTED)
                d.deliver(user, mailservers.CLEAN)
            return d
        start_transparent(cls, "tolva_pop3", 110, PORT, dovecot)

    def test_commands_around_an_auth_exchange(self):
        cases = [
            ("initial response, commands behind it",
             [(b"AUTH PLAIN " + PLAIN + b"\r\nRETR 1\r\nNOOP\r\nNOOP\r\n", b"+OK\r\n+OK\r\n")]),
            ("credentials, commands behind them",
             [(b"AUTH PLAIN\r\n", b"+ \r\n"), (PLAIN + b"\r\nRETR 1\r\nNOOP\r\nNOOP\r\n", b"+OK\r\n+OK\r\n")]),
            ("a command before the AUTH",
             [(b"NOOP\r\nAUTH LOGIN\r\n", b"+ VXNlcm5hbWU6\r\n"),
              (base64.b64encode(b"mallory") + b"\r\n", b"+ UGFzc3dvcmQ6\r\n"),
              (base64.b64encode(b"iKapw") + b"\r\n", b"Logged in.\r\n"), (b"RETR 1\r\n", b"\r\n")]),
            ("an empty line, a tab, lower case",
             [(b"USER alice\r\nPASS pw\r\n\r\nretr\t1\r\nlist \r\nRETR 1\r\n", BLOCKED)]),
        ]
        for name, steps in cases:
            with self.subTest(name):
                direct = self.sb.call(raw_steps, "127.0.0.1", steps, host="srv")
                proxied = self.sb.call(raw_steps, self.srv["addr"], steps, host="cli")
                shown = "\ndirect:\n%s\nproxied:\n%s" % (direct.decode(errors="replace"),
                                                          proxied.decode(errors="replace"))
                self.assertIn(EICAR, direct, "the case reaches the message" + shown)
                self.assertNotIn(EICAR, proxied, "unscanned content reached the client" + shown)
                self.assertIn(BLOCKED, proxied, shown)
                self.assertTrue(proxied.endswith(b"+OK Logging out.\r\n"), "a reply was lost" + shown)
        logged = "\n".join(debug_lines(self.sb, "tolva_pop3"))
        for secret in (PLAIN, base64.b64encode(b"iKapw")):
            self.assertNotIn(secret.decode(), logged)


class Pop3WithMailutils(FetchmailClient, unittest.TestCase):
    """GNU mailutils' pop3d in host srv, which reads a command line in
    512-byte pieces and answers each piece as a command of its own."""
    USER = "alice@example.org"
    MESSAGES = [mailservers.CLEAN, mailservers.INFECTED_BODY, mailservers.CLEAN_PARTS]

    @classmethod
    def setUpClass(cls):
        def pop3d(sb):
            server = MailutilsPop3(sb, host="srv").start()
            for m in cls.MESSAGES:
                server.deliver("alice", m)
            return server
        start_transparent(cls, "tolva_pop3", 110, PORT, pop3d, "timeout_scan=%d\n" % SCAN_BOUND)

    def test_a_line_the_server_would_split_never_reaches_it(self):
        def raw(addr):
            c = LineClient(110, addr)
            c.line()
            c.send(b"USER %s\r\nPASS pw\r\n" % self.USER.encode())
            c.line()
            c.line()
            # The RETR with blanks up to a second piece that reads as a status
            # line, and a LIST behind it, in one write.
            c.send(b"RETR 2" + b" " * 605 + b"-ERR\r\nLIST\r\n")
            got = c.until(b"\r\n.\r\n")
            c.send(b"QUIT\r\n")
            return got + c.rest()

        got = self.sb.call(raw, self.srv["addr"], host="cli")
        self.assertNotIn(EICAR, got)
        self.assertRegex(got, rb"^-ERR TOLVA_POP3 command line too long\r\n\+OK[^\r]*\r\n1 \d+\r\n2 \d+\r\n3 \d+\r\n"
                              rb"\.\r\n\+OK[^\r]*\r\n$")

    def test_fetchmail_gets_every_clean_message_exactly(self):
        clean = [m.replace(b"\r\n", b"\n") for m in self.MESSAGES if EICAR not in m]
        rc, out, got = self.fetchmail(self.USER, "--fetchall", "--keep")

        def without_servers_headers(m):
            # pop3d adds its own bookkeeping lines to the header it serves.
            head, body = m.split(b"\n\n", 1)
            kept = [l for l in head.split(b"\n") if not l.startswith((b"X-IMAPbase:", b"X-UID:", b"Status:"))]
            return b"\n".join(kept) + b"\n\n" + body

        self.assertEqual([without_servers_headers(m) for m in got], clean, out + self.sb.dump())
        self.assertIn("3 messages", out)


if __name__ == "__main__":
    unittest.main()
