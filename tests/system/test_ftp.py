"""tolva_ftp as a transparent proxy between Python's ftplib in one host and a
scripted FTP server in another, the packet filter of the sandbox redirecting
the control connection: downloads and uploads are scanned before the
receiver gets them (an infected file never reaches it and the client gets
the agent's 550), listings pass, resuming and other modes are refused, data
connections never go to third hosts, and the password stays out of the log."""

import ftplib
import io
import re
import signal
import socket
import time
import unittest

from ftppeer import ftp_session, routed_hosts
from proxytest import DEBUG_CLASSES, LineClient, agent_output, debug_lines, start_agent, start_peer, stop
from sandbox import Sandbox, wait_for
from wire import EICAR

PORT = 12121
CLEAN = b"clean file\r\n" * 1000


def section(extra=""):
    return ("num_proc=1\nnum_thrd=1\nlisten_addr=\"0.0.0.0\"\nlisten_port=%d\nsyslog_facility=\"daemon\"\n"
            "syslog_class=\"%s\"\n" % (PORT, DEBUG_CLASSES)) + extra


class FtpProxy(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox(programs=["tolva_ftp"]).start()
        self.addCleanup(self.sb.close)
        self.cli, self.srv = routed_hosts(self.sb, ("cli", "srv"), PORT)

    def start(self, extra="", env=None):
        self.daemon = self.sb.start_daemon(settings={"ftp": section(extra)})
        self.peer, self.peer_log, self.dir = start_peer(self.sb, "ftp", 21, (), host="srv")
        self.addCleanup(stop, self.peer)
        self.sb.write(self.dir + "/clean.txt", CLEAN)
        self.sb.write(self.dir + "/eicar.com", EICAR)
        self.agent = start_agent(self.sb, "tolva_ftp", PORT, env=env)
        self.addCleanup(stop, self.agent)

    def client(self, fn, passive=True):
        return ftp_session(self.sb, self.srv["addr"], ("alice", "s3cret-ftp"), fn, passive, trust=True, host="cli",
                           timeout=20)

    def test_downloads_and_uploads_are_scanned(self):
        self.start()

        def run(f):
            out = {}
            got = io.BytesIO()
            out["retr"] = f.retrbinary("RETR clean.txt", got.write)
            out["data"] = got.getvalue()
            bad = io.BytesIO()
            try:
                f.retrbinary("RETR eicar.com", bad.write)
            except ftplib.error_perm as e:
                out["retr_bad"] = str(e)
            out["bad_data"] = bad.getvalue()
            out["stor"] = f.storbinary("STOR fine.txt", io.BytesIO(b"uploaded\r\n"))
            try:
                f.storbinary("STOR virus.com", io.BytesIO(EICAR))
            except ftplib.error_perm as e:
                out["stor_bad"] = str(e)
            lines = []
            out["list"] = f.retrlines("LIST", lines.append)
            out["lines"] = lines
            for cmd in ("APPE x", "REST 100", "MODE B", "STRU R"):
                try:
                    f.sendcmd(cmd)
                except ftplib.error_perm as e:
                    out[cmd] = str(e)
            out["mode"] = [f.sendcmd(cmd) for cmd in ("MODE S", "mode s", "stru f")]
            return out

        out = self.client(run)
        dump = self.sb.dump()
        self.assertEqual(out["data"], CLEAN, dump)
        self.assertEqual(out["retr"], "226 Data sent OK - TOLVA_FTP action 'accept'")
        self.assertEqual(out["retr_bad"], "550 Requested action not taken - TOLVA_FTP action 'deny'")
        self.assertEqual(out["bad_data"], b"")
        self.assertEqual(out["stor"], "226 Data sent OK - TOLVA_FTP action 'accept'")
        self.assertEqual(self.sb.read(self.dir + "/up.fine.txt"), b"uploaded\r\n")
        self.assertEqual(out["stor_bad"], "550 Requested action not taken - TOLVA_FTP action 'deny'")
        self.assertNotIn(EICAR, self.sb.read(self.dir + "/up.virus.com") if self.sb.exists(self.dir + "/up.virus.com")
                         else b"")
        self.assertTrue(any("clean.txt" in l for l in out["lines"]), out["lines"])
        self.assertEqual(out["APPE x"], "502 Command disabled by TOLVA_FTP")
        self.assertEqual(out["REST 100"], "502 Command disabled by TOLVA_FTP")
        self.assertEqual(out["MODE B"], "504 Command parameter unsupported by TOLVA_FTP")
        self.assertEqual(out["STRU R"], "504 Command parameter unsupported by TOLVA_FTP")
        self.assertEqual(out["mode"], ["200 ok"] * 3)
        hops = [r for r in self.daemon.requests() if r["command"] == "HOP"]
        self.assertEqual([h["items"].get("display") for h in hops], ["clean.txt", "eicar.com", "fine.txt", "virus.com"])
        self.assertEqual(hops[0]["items"].get("user"), "%s|%s" % (self.srv["addr"], self.cli["addr"]))
        logged = "\n".join(debug_lines(self.sb, "tolva_ftp"))
        self.assertIn("[PASS]", logged)
        self.assertNotIn("s3cret-ftp", logged)
        seen = self.sb.read(self.peer_log)
        self.assertIn(b"PASS s3cret-ftp\r\n", seen)
        self.assertNotIn(b"APPE", seen)

    def test_active_mode_and_no_third_host(self):
        self.start()

        def run(f):
            got = io.BytesIO()
            r = f.retrbinary("RETR clean.txt", got.write)
            try:
                f.sendcmd("PORT 10,200,2,2,0,80")  # a data connection to another host
                bounce = None
            except ftplib.error_perm as e:
                bounce = str(e)
            return r, got.getvalue(), bounce

        r, data, bounce = self.client(run, passive=False)
        self.assertEqual((r, data), ("226 Data sent OK - TOLVA_FTP action 'accept'", CLEAN), self.sb.dump())
        self.assertEqual(bounce, "504 Command parameter unsupported by TOLVA_FTP")
        self.assertEqual(self.sb.read(self.peer_log).count(b"PORT "), 1)

    def test_daemon_unreachable_and_direct_clients(self):
        self.start()
        self.daemon.stop()

        def run(f):
            got = io.BytesIO()
            try:
                f.retrbinary("RETR clean.txt", got.write)
            except ftplib.error_temp as e:
                return str(e), got.getvalue()

        self.assertEqual(self.client(run), ("451 Requested action aborted by TOLVA_FTP - error in data processing", b""))

        def direct():
            c = LineClient(PORT, self.cli["local"])
            out = c.rest()
            c.close()
            return out

        self.assertEqual(self.sb.call(direct, host="cli"), b"")
        self.sb.wait_syslog("Non-transparent scenario not supported by tolva_ftp")
        self.agent.signal(signal.SIGTERM)
        self.assertEqual(self.agent.wait(20), 0, agent_output(self.sb, "tolva_ftp"))

    def test_size_limit_in_both_modes(self):
        # The large file crosses the bound after several pieces went to the
        # spool in the kernel: what was spooled and what follows arrive whole.
        large = bytes(range(256)) * (8 << 10)
        self.start("scan_obj_max_size=1000000\nscan_obj_max_size_accepted=yes\n")
        self.sb.write(self.dir + "/large.bin", large)

        def run(f, name="clean.txt"):
            got = io.BytesIO()
            try:
                return f.retrbinary("RETR " + name, got.write), got.getvalue()
            except ftplib.error_perm as e:
                return str(e), got.getvalue()

        self.assertEqual(self.client(lambda f: run(f, "large.bin")),
                         ("226 Data sent OK - TOLVA_FTP action 'exceeded scan_obj_max_size'", large), self.sb.dump())
        self.agent.terminate()
        self.agent.wait(10)
        self.daemon.write_settings("ftp", section("scan_obj_max_size=1000\nscan_obj_max_size_accepted=yes\n"))
        self.agent = start_agent(self.sb, "tolva_ftp", PORT)
        self.addCleanup(stop, self.agent)
        self.assertEqual(self.client(run), ("226 Data sent OK - TOLVA_FTP action 'exceeded scan_obj_max_size'", CLEAN),
                         self.sb.dump())
        self.agent.terminate()
        self.agent.wait(10)
        self.daemon.write_settings("ftp", section("scan_obj_max_size=1000\n"))
        self.agent = start_agent(self.sb, "tolva_ftp", PORT)
        self.addCleanup(stop, self.agent)
        self.assertEqual(self.client(run),
                         ("550 Requested action not taken - TOLVA_FTP action 'exceeded scan_obj_max_size'", b""))
        self.assertEqual([r for r in self.daemon.requests() if r["command"] == "HOP"], [])

    def test_both_replies_of_an_abort_in_one_read_reach_the_client(self):
        """A server that answers an ABOR with the transfer's 426 and the
        ABOR's 226 in one write: the client gets both, and the session goes
        on."""
        self.start()
        self.sb.write(self.dir + "/abort.bin", b"")

        def run(f):
            # The proxy's 150 comes with the scanned file: ABOR goes first.
            conn = socket.create_connection(f.makepasv(), timeout=10)
            f.putcmd("RETR abort.bin")
            time.sleep(1)
            f.putcmd("ABOR")
            replies = []
            while len(replies) < 2:
                line = f.getline()
                if re.match(r"[2-5]\d\d ", line):
                    replies.append(line)
            conn.close()
            return replies, f.sendcmd("NOOP")

        replies, noop = self.client(run)
        self.assertEqual([r[:3] for r in replies], ["426", "226"], self.sb.dump())
        self.assertEqual(noop, "200 NOOP ok")

    def test_a_second_pasv_leaves_the_session_going(self):
        """The server drops the listener of the first PASV for the second,
        which the proxy had connected in advance: no transfer was under
        way, so nothing waits for its end."""
        self.start()

        def run(f):
            f.sock.settimeout(10)
            replies = [f.sendcmd("PASV")[:3], f.sendcmd("PASV")[:3], f.sendcmd("NOOP")]
            got = io.BytesIO()
            return replies, f.retrbinary("RETR clean.txt", got.write), got.getvalue()

        replies, retr, data = self.client(run)
        self.assertEqual(replies, ["227", "227", "200 NOOP ok"], self.sb.dump())
        self.assertEqual((retr, data), ("226 Data sent OK - TOLVA_FTP action 'accept'", CLEAN))

    def test_idle_time_out_in_the_foreground(self):
        self.start("timeout_client=1\n", env={"TOLVA_FTP_RUN2": ""})
        addr = self.srv["addr"]

        def idle():
            c = LineClient(21, addr)
            out = c.rest()  # greeting, then the end once the client was idle too long
            c.close()
            return out

        def poke():
            LineClient(21, addr).close()
            return True

        call = self.sb.start_call(idle, host="cli")
        # Time-outs are checked in passes that see a ready socket: other
        # connections keep the worker busy while the clock runs on.
        wait_for(lambda: self.sb.call(poke, host="cli") and any(
            "Client's timeout registered" in m for m in debug_lines(self.sb, "tolva_ftp")), 20, "the time-out")
        self.assertEqual(call.result(20), b"220 fake ftp ready\r\n")

if __name__ == "__main__":
    unittest.main()
