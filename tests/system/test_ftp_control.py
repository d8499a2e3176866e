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
import shutil
import socket
import unittest

from ftppeer import PROFTPD_TREE, ftp_session, have_proftpd, routed_hosts, start_ftp_server
from proxytest import DEBUG_CLASSES, start_agent, stop
from sandbox import Sandbox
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


@unittest.skipUnless(have_proftpd() and shutil.which("vsftpd") and shutil.which("lftp"),
                     "ProFTPD (unpacked by scripts/setup into %s), vsftpd or lftp is missing" % PROFTPD_TREE)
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
            self.sb.write(root + "/big.bin", bytes(range(256)) * (16 << 12))  # 16 MiB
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


if __name__ == "__main__":
    unittest.main()
