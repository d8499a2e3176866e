"""tolva_smfi behind a real Postfix (a scratch instance in the sandbox), on
its Unix socket and on TCP: a clean message is delivered with the agent's
push-back applied, the EICAR test file is rejected at the end of DATA, and
with the daemon down every message is tempfailed and nothing is delivered.
The Unix socket is created by the agent running as root and is connected to
by Postfix's smtpd as the user postfix."""

import os
import unittest

import wire
from postfixbox import Postfix, _can_connect
from sandbox import OPT_BIN, Sandbox, wait_for

SMFI = OPT_BIN + "/tolva_smfi"
SOCK = "/run/smfi/smfi.sock"
TCP_PORT = 2700
# One smtpd per milter socket: (SMTP port, Postfix's name of the socket).
PORTS = {"unix": (2525, "unix:" + SOCK), "tcp": (2526, "inet:127.0.0.1:%d" % TCP_PORT)}
SETTINGS = 'smfi_sock_path="%s"\nsyslog_facility="mail"\nsyslog_class="error:warning:summ"\n'
SENDER = "<alice@example.org>"
RCPT = "<bob@example.net>"


class TestSmfiBehindPostfix(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox(programs=["tolva_smfi"]).start()
        self.addCleanup(self.sb.close)
        os.makedirs(self.sb.path("/run/smfi"), exist_ok=True)
        self.d = self.sb.start_daemon(settings={"smfi": SETTINGS % ("unix:" + SOCK)})
        self.agents = [self.spawn_agent()]
        wait_for(lambda: self.sb.exists(SOCK), 10, "the milter's Unix socket")
        # The second agent reads its settings when it starts.
        self.d.write_settings("smfi", SETTINGS % ("inet:%d@127.0.0.1" % TCP_PORT))
        self.agents.append(self.spawn_agent())
        wait_for(lambda: self.sb.call(_can_connect, TCP_PORT), 10, "the milter's TCP socket")
        self.pf = Postfix(self.sb, services=dict(PORTS.values())).start()
        self.addCleanup(self.pf.stop)

    def spawn_agent(self):
        with open(self.sb.path("/run/smfi/agent.out"), "ab") as out:
            return self.sb.spawn([SMFI], stdout=out, stderr=out)

    def detail(self):
        return "postfix log:\n%s\nagents:\n%s\n%s" % (self.pf.log()[-3000:],
                                                      self.sb.read("/run/smfi/agent.out").decode(errors="replace"),
                                                      self.sb.dump())

    def send(self, kind, subject, body):
        text = "From: alice@example.org\r\nTo: bob@example.net\r\nSubject: %s\r\n\r\n%s" % (subject, body)
        return self.pf.send(SENDER, [RCPT], text, port=PORTS[kind][0])

    def test_clean_delivered_eicar_rejected_daemon_down_tempfailed(self):
        for n, kind in enumerate(("unix", "tcp"), 1):
            with self.subTest(socket=kind):
                code, reply = self.send(kind, "clean over " + kind, "hello\r\n")
                self.assertEqual(code, 250, reply + self.detail())
                delivered = self.pf.wait_delivered(n)
                mine = [m for m in delivered if "Subject: clean over " + kind in m]
                self.assertEqual(len(mine), 1, delivered)
                self.assertTrue(mine[0].endswith("\nhello\n"), mine[0])   # the body pushed back as scanned
                self.assertNotIn("tolva_smfi", mine[0])   # the agent's Received line is only in the scanned copy

                code, reply = self.send(kind, "infected over " + kind, wire.EICAR.decode() + "\r\n")
                self.assertEqual((code, reply), (550, "5.7.0 Rejected by TOLVA_SMFI (infected)"), self.detail())
        hops = [r for r in self.d.requests() if r["command"] == "HOP"]
        self.assertEqual([h["items"]["user"] for h in hops], ["bob@example.net|alice@example.org"] * 4)
        # Postfix's buffers for a TCP milter stream are four segments: over
        # loopback the agent offers small ones, and a large message still
        # passes whole.
        self.assertLessEqual(self.sb.call(_segment_size, TCP_PORT), 4096)
        body = "".join("line %06d of a long message\r\n" % i for i in range(12000))
        code, reply = self.send("tcp", "long over tcp", body)
        self.assertEqual(code, 250, reply + self.detail())
        mine = [m for m in self.pf.wait_delivered(3) if "Subject: long over tcp" in m]
        self.assertEqual(len(mine), 1)
        self.assertIn("\n\n" + body.replace("\r\n", "\n"), mine[0])

        self.d.stop()
        for kind in ("unix", "tcp"):
            with self.subTest(socket=kind, daemon="down"):
                code, reply = self.send(kind, "while down", "hello\r\n")
                self.assertEqual((code, reply), (450, "4.7.0 Deferred by TOLVA_SMFI (daemon error)"), self.detail())
        self.assertEqual(len(self.pf.delivered()), 3)
        self.assertNotIn("milter-reject: CONNECT", self.pf.log())   # Postfix always reached the agent
        for a in self.agents:
            a.terminate()
            self.assertEqual(a.wait(10), 0)


def _segment_size(port):
    import socket
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        return s.getsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG)


def _send_many(port, count):
    """count messages at once, one SMTP session each: their end-of-data codes."""
    import smtplib
    import threading
    codes = []

    def one(i):
        try:
            with smtplib.SMTP("127.0.0.1", port, timeout=60) as s:
                s.sendmail("alice@example.org", ["bob@example.net"], "Subject: stalled %d\r\n\r\nbody\r\n" % i)
            codes.append(250)
        except smtplib.SMTPDataError as e:
            codes.append(e.smtp_code)
        except Exception as e:   # a refusal before DATA would show here
            codes.append(repr(e))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return codes


def _held(pid):
    """The agent's descriptors and threads."""
    return len(os.listdir("/proc/%d/fd" % pid)), len(os.listdir("/proc/%d/task" % pid))


class TestSilentDaemon(unittest.TestCase):
    def rig(self, settings, main=()):
        """The stand-in daemon, the agent on its Unix socket and Postfix."""
        sb = Sandbox(programs=["tolva_smfi"]).start()
        self.addCleanup(sb.close)
        os.makedirs(sb.path("/run/smfi"), exist_ok=True)
        d = sb.start_daemon(settings={"smfi": SETTINGS % ("unix:" + SOCK) + settings})
        with open(sb.path("/run/smfi/agent.out"), "ab") as out:
            agent = sb.spawn([SMFI], stdout=out, stderr=out)
        wait_for(lambda: sb.exists(SOCK), 10, "the milter's Unix socket")
        pf = Postfix(sb, milter="unix:" + SOCK, main=main).start()
        self.addCleanup(pf.stop)
        return sb, d, agent, pf

    def stall(self, rig, count, code):
        """count messages at once while the daemon is silent: each gets
        code, and the agent is soon back to what it held before them
        (descriptors; libmilter's threads of the finished sessions)."""
        sb, d, agent, pf = rig

        def held():
            return _held(agent.pid)

        self.assertEqual(pf.send(SENDER, [RCPT], "Subject: first\r\n\r\nx\r\n")[0], 250, pf.log())
        base = held()
        d.set_control({"never": 1})
        codes = sb.call(_send_many, pf.port, count, timeout=120)
        self.assertEqual(codes, [code] * count, pf.log()[-3000:])
        wait_for(lambda: held()[0] <= base[0] and held()[1] <= base[1] + 2, 20,
                 "the agent back to what it held before: %s, now %s" % (base, held()))
        self.assertEqual(len([h for h in d.requests() if h["fault"] == "never"]), count)
        self.assertEqual(pf.delivered()[1:], [])

    def test_stalled_scans_are_tempfailed_and_hold_nothing(self):
        # The agent's bound (2 seconds) comes first: it defers each message
        # and closes every stalled connection to the daemon.
        rig = self.rig("timeout_scan=2\n")
        self.stall(rig, 50, 450)
        rig[2].terminate()
        self.assertEqual(rig[2].wait(10), 0)

    def test_a_scan_that_postfix_gave_up_on_is_dropped_at_once(self):
        # Postfix waits 3 seconds for the verdict, the agent up to 300. With
        # the daemon silent Postfix defers each message on its time-out
        # (milter_default_action) and closes the milter connection: what the
        # scan held (its thread, spool, daemon and milter connections) goes
        # then, not when the agent's bound runs out.
        sb, d, agent, pf = rig = self.rig("timeout_scan=300\n", main=["milter_content_timeout = 3s"])
        self.stall(rig, 10, 451)
        sb.wait_syslog(r"Cannot scan: The client closed its connection")
        # A verdict that comes while Postfix still waits is taken as ever.
        d.set_control({"delay_ms": 1000})
        self.assertEqual(pf.send(SENDER, [RCPT], "Subject: late\r\n\r\nx\r\n")[0], 250, pf.log())
        self.assertTrue(any("Subject: late" in m for m in pf.wait_delivered(2)))
        agent.terminate()
        self.assertEqual(agent.wait(10), 0)


if __name__ == "__main__":
    unittest.main()
