"""tolva_ftp's reading of the control connection, between real clients (lftp,
Python's ftplib, raw sockets) and the real servers vsftpd and ProFTPD (which
reads the client's Telnet bytes as RFC 854 says): a command behind a Telnet
synch, in every form a client sends one, is read and refused as it is
without it; an abort goes on working; a long multi-line reply arrives whole;
a transfer is scanned whatever the case of its command word, and STOU is an
upload."""

import ftplib
import io
import os
import pathlib
import socket
import unittest

from ftppeer import ftp_session, have_proftpd, routed_hosts, start_ftp_server
from proxytest import DEBUG_CLASSES, start_agent, stop
from sandbox import Sandbox, installed, needs_peers
from wire import EICAR

PORT = 12121
ROOT = "/run/ftp"
USER, PASSWORD = "alice", "s3cret-ftp"
CLEAN = b"clean file\r\n" * 2000

REFUSED = "502 Command disabled by TOLVA_FTP"
UNSUPPORTED = "504 Command parameter unsupported by TOLVA_FTP"

# What each form of a synch puts on the wire around a command line: lftp's
# (IAC IP in the stream, IAC as urgent data, DM in front of the line),
# ftplib's abort (the whole line sent as urgent data: its last byte is the
# urgent one), and Telnet commands in front with no urgent data at all.
SYNCH_FORMS = {
    "none": lambda line: [(0, line)],
    "lftp's synch": lambda line: [(0, b"\xff\xf4"), (socket.MSG_OOB, b"\xff"), (0, b"\xf2" + line)],
    "urgent line": lambda line: [(socket.MSG_OOB, line)],
    "Telnet in front": lambda line: [(0, b"\xff\xf4\xff\xf2\xff\xf1" + line)],
}


def section(extra=""):
    return ("num_proc=1\nnum_thrd=1\nlisten_addr=\"0.0.0.0\"\nlisten_port=%d\nsyslog_facility=\"daemon\"\n"
            "syslog_class=\"%s\"\n" % (PORT, DEBUG_CLASSES)) + extra


@needs_peers(proftpd=have_proftpd(), vsftpd=installed("vsftpd"), lftp=installed("lftp"))
class FtpControl(unittest.TestCase):
    """ProFTPD on one host (a login, writable, MODE Z offered) and vsftpd on
    another (anonymous), both behind the agent."""

    def setUp(self):
        self.sb = Sandbox(programs=["tolva_ftp"]).start()
        self.addCleanup(self.sb.close)
        self.cli, self.pro, self.vs = routed_hosts(self.sb, ("cli", "pro", "vs"), PORT)
        self.roots = {"proftpd": ROOT + "/pro", "vsftpd": ROOT + "/vs"}
        for root in self.roots.values():
            self.sb.write(root + "/clean.txt", CLEAN)
            self.sb.write(root + "/eicar.com", EICAR)
            self.sb.write(root + "/big.bin", bytes(range(256)) * (8 << 12))  # 8 MiB: more than the sockets hold
        self.daemon = self.sb.start_daemon(settings={"ftp": section()})
        self.servers = {"proftpd": (self.pro["addr"], (USER, PASSWORD)), "vsftpd": (self.vs["addr"], ("anonymous", ""))}
        for kind, (addr, login) in self.servers.items():
            host = self.pro if kind == "proftpd" else self.vs
            p = start_ftp_server(self.sb, kind, addr, self.roots[kind], host=host["name"], login=login)
            self.addCleanup(stop, p)
        self.agent = start_agent(self.sb, "tolva_ftp", PORT)
        self.addCleanup(stop, self.agent)

    def session(self, kind, fn):
        addr, login = self.servers[kind]
        return ftp_session(self.sb, addr, login, fn, True, trust=True, host="cli", timeout=10)

    def hops(self):
        return [r["items"].get("display") for r in self.daemon.requests() if r["command"] == "HOP"]

    def test_commands_behind_a_synch_are_refused_as_without_it(self):
        """REST and APPE (a file stored or fetched in scanned pieces), MODE Z
        (a file scanned deflated), AUTH (TLS past the scanner) and a command
        word that is no ASCII (pyftpdlib's "RE\u017fT" is REST) are refused in
        each form of a synch as they are without it; after each the session
        goes on, every reply in its place."""
        commands = [(b"REST 34\r\n", REFUSED), (b"APPE x.txt\r\n", REFUSED), (b"MODE Z\r\n", UNSUPPORTED),
                    (b"AUTH TLS\r\n", REFUSED), ("RE\u017fT 34\r\n".encode(), REFUSED)]

        def run(f):
            # A server may answer with the bytes it was sent.
            f.encoding = "latin-1"
            f.file = f.sock.makefile("r", encoding="latin-1")
            f.voidcmd("TYPE I")
            got = []
            for line, _ in commands:
                for form, parts in SYNCH_FORMS.items():
                    for flags, data in parts(line):
                        f.sock.sendall(data, flags)
                    got.append((line, form, f.getmultiline(), f.sendcmd("NOOP")[:3]))
            return got

        for kind in self.servers:
            for line, form, reply, noop in self.session(kind, run):
                want = dict(commands)[line]
                self.assertEqual((reply, noop), (want, "200"), "%s, %r, %s" % (kind, line, form))
            # The files still pass scanned whole, or are refused.
            got = io.BytesIO()
            self.assertEqual(self.session(kind, lambda f: (f.retrbinary("RETR clean.txt", got.write), got.getvalue())),
                             ("226 Data sent OK - TOLVA_FTP action 'accept'", CLEAN), kind)

    def test_aborts_go_on_working(self):
        """lftp aborts a download its reader left (IAC IP, IAC urgent, DM
        ABOR) and goes on; ftplib's abort sends ABOR as urgent data, its last
        byte the urgent one, in the middle of a transfer: it is answered and
        the session goes on."""
        out = "/run/sandbox/lftp"
        os.makedirs(self.sb.path(out), exist_ok=True)
        for kind, (addr, login) in self.servers.items():
            url = "ftp://%s%s" % ("%s:%s@" % login if login[1] else "", addr)
            r = self.sb.run(["sh", "-c", "lftp -e 'set net:timeout 10; set net:max-retries 1; set cmd:fail-exit yes; "
                             "cat big.bin | head -c 10 >/dev/null; cat clean.txt; bye' %s" % url], host="cli", timeout=60)
            self.assertEqual((r.returncode, r.stdout), (0, CLEAN), "%s: %s" % (kind, r.stderr.decode(errors="replace")))

        def abort(f):
            conn = f.transfercmd("RETR big.bin")
            reply = f.abort()
            conn.close()
            replies = [reply]
            while not replies[-1].startswith("2"):
                replies.append(f.getmultiline())
            got = io.BytesIO()
            return replies, f.retrbinary("RETR clean.txt", got.write), got.getvalue()

        for kind in self.servers:
            replies, retr, data = self.session(kind, abort)
            self.assertTrue(replies[-1][:3] in ("225", "226"), (kind, replies))
            self.assertEqual((retr, data), ("226 Data sent OK - TOLVA_FTP action 'accept'", CLEAN), kind)

    def test_a_long_multi_line_reply_arrives_whole(self):
        """STAT of a directory of 6,000 names, some 600 KB in one multi-line
        reply, reaches the client as the server gives it without the proxy
        (read from the sandbox's own address, which is not redirected), and
        the session goes on."""
        names = ["file-%04d-%s" % (k, "x" * 40) for k in range(6000)]
        for root in self.roots.values():
            os.makedirs(self.sb.path(root + "/pub/big"))
            for name in names:
                open(self.sb.path(root + "/pub/big/" + name), "wb").close()

        def stat(f):
            return f.sendcmd("STAT pub/big"), f.sendcmd("NOOP")[:3]

        for kind, (addr, login) in self.servers.items():
            direct = ftp_session(self.sb, addr, login, stat, True, trust=True, timeout=10)
            self.assertGreater(len(direct[0]), 600000, kind)
            self.assertTrue(direct[0].count("x" * 40) == 6000 and direct[1] == "200", kind)
            self.assertTrue(self.session(kind, stat) == direct, kind)

    def test_transfers_in_any_case_and_stou_are_scanned(self):
        """A transfer command is one in any case ("retr", "Stor"), and STOU
        is an upload: each file is scanned, a clean one arrives whole, an
        infected one is refused with the proxy's 550 and never stored."""
        deny = "550 Requested action not taken - TOLVA_FTP action 'deny'"
        accept = "226 Data sent OK - TOLVA_FTP action 'accept'"

        def run(f):
            f.voidcmd("TYPE I")
            out = []
            for cmd, name in (("retr", "clean.txt"), ("Retr", "eicar.com")):
                got = io.BytesIO()
                try:
                    out.append((f.retrbinary("%s %s" % (cmd, name), got.write), got.getvalue()))
                except ftplib.error_perm as e:
                    out.append((str(e), got.getvalue()))
            for cmd, data in (("stor up.txt", CLEAN), ("Stor up.com", EICAR), ("STOU", CLEAN), ("stou", CLEAN),
                              ("StOu", EICAR)):
                try:
                    out.append(f.storbinary(cmd, io.BytesIO(data)))
                except ftplib.error_perm as e:
                    out.append(str(e))
            return out

        got = self.session("proftpd", run)
        self.assertEqual(got, [(accept, CLEAN), (deny, b""), accept, deny, accept, accept, deny])
        root = pathlib.Path(self.sb.path(self.roots["proftpd"]))
        stored = {p.name: p.read_bytes() for p in root.iterdir() if p.is_file()}
        # The refused uploads left nothing; the clean ones arrived whole.
        uploads = sorted(set(stored) - {"clean.txt", "eicar.com", "big.bin"})
        self.assertEqual(len(uploads), 3, uploads)
        self.assertIn("up.txt", uploads)
        self.assertEqual([stored[n] for n in uploads], [CLEAN] * 3)
        self.assertEqual(self.hops(), ["clean.txt", "eicar.com", "up.txt", "up.com", "unknown", "unknown", "unknown"])


if __name__ == "__main__":
    unittest.main()
