"""tolva_ftp between the real clients (curl, Python's ftplib) and the real
servers (pyftpdlib, vsftpd) a user runs, the sandbox routing a client host to
a server host and redirecting the control connection to the agent with
nftables: every data connection (PASV, EPSV, PORT, EPRT) runs through the
proxy and is scanned, only the peers of the control connection may connect
to the proxy's data listeners, a refused upload leaves the server's file as
it was, MLSD listings pass, commands pipelined behind a transfer or a reply
wait for it, a client that half-closes gets every reply, and a daemon that
fails mid-scan refuses the file. Without the transparent passive listener,
EPSV is refused and clients that connect to the control connection's address
fail closed."""

import ftplib
import io
import os
import re
import signal
import socket
import time
import unittest

from ftppeer import ftp_session, have_pyftpdlib, routed_hosts, start_ftp_server
from proxytest import DEBUG_CLASSES, agent_output, debug_lines, read_all, start_agent, stop
from sandbox import STATE, Sandbox, installed, needs_peers, wait_for
from wire import EICAR

PORT = 12121
ROOT = "/run/ftp"
CLEAN = b"clean file\r\n" * 3000
KEPT = b"the server's own copy\n" * 9
BIG = bytes(range(256)) * (3 << 12)  # 3 MiB: delivered in several steps
USER, PASSWORD = "alice", "s3cret-ftp"

# The packet filter's part of the transparent passive listener: a packet for
# a socket that the proxy bound with IP_TRANSPARENT (to the server's
# address) is marked and routed to the proxy itself.
DIVERT = ("nft 'add chain ip nat divert { type filter hook prerouting priority mangle ; }' && "
          "nft add rule ip nat divert meta l4proto tcp socket transparent 1 meta mark set 0x71 accept && "
          "ip rule add fwmark 0x71 lookup 171 && ip route add local 0.0.0.0/0 dev lo table 171")


def half_closed_session(addr, commands):
    """The control connection's replies to the commands, sent at once and
    followed by a half-close, and what the data connection of a 227 reply
    brought."""
    s = socket.create_connection((addr, 21), timeout=10)
    s.sendall(commands)
    s.shutdown(socket.SHUT_WR)
    replies, data = b"", b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        replies += chunk
        m = re.search(rb"227 .*\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)", replies)
        if m and not data:
            host = ".".join(g.decode() for g in m.groups()[:4])
            d = socket.create_connection((host, int(m.group(5)) * 256 + int(m.group(6))), timeout=10)
            data = read_all(d) or b"-"
    s.close()
    return replies.decode(errors="replace"), data


def section(extra=""):
    return ("num_proc=1\nnum_thrd=1\nlisten_addr=\"0.0.0.0\"\nlisten_port=%d\nsyslog_facility=\"daemon\"\n"
            "syslog_class=\"%s\"\n" % (PORT, DEBUG_CLASSES)) + extra


@needs_peers(pyftpdlib=have_pyftpdlib(), vsftpd=installed("vsftpd"), curl=installed("curl"))
class FtpServers(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox(programs=["tolva_ftp"]).start()
        self.addCleanup(self.sb.close)
        self.cli, self.srv, self.evil = routed_hosts(self.sb, ("cli", "srv", "evil"), PORT)
        for name, data in (("clean.txt", CLEAN), ("eicar.com", EICAR), ("keep.txt", KEPT), ("big.bin", BIG)):
            self.sb.write(ROOT + "/" + name, data)
        self.sb.write("/run/sandbox/eicar.up", EICAR)
        self.sb.write("/run/sandbox/clean.up", CLEAN)

    def start(self, server="pyftpdlib", transparent=False, extra="", tls=False):
        if transparent:
            r = self.sb.run(["sh", "-c", DIVERT])
            self.assertEqual(r.returncode, 0, r.stderr)
            extra += "passive_transparent_enabled=yes\n"
        self.daemon = self.sb.start_daemon(settings={"ftp": section(extra)})
        self.server = start_ftp_server(self.sb, server, self.srv["addr"], ROOT, host="srv", login=(USER, PASSWORD),
                                       tls=tls)
        self.addCleanup(stop, self.server)
        self.login = (USER, PASSWORD) if server == "pyftpdlib" else ("anonymous", "")
        self.agent = start_agent(self.sb, "tolva_ftp", PORT)
        self.addCleanup(stop, self.agent)

    def curl(self, name, *args, upload=None):
        """(exit status, bytes received, stderr) of curl on the client host."""
        out = "/run/sandbox/curl.out"
        if self.sb.exists(out):
            os.unlink(self.sb.path(out))
        argv = ["curl", "-sS", "--max-time", "15", "-u", "%s:%s" % self.login, "-o", out] + list(args)
        if upload:
            argv += ["-T", upload]
        r = self.sb.run(argv + ["ftp://%s/%s" % (self.srv["addr"], name)], timeout=30, host="cli")
        got = self.sb.read(out) if self.sb.exists(out) else b""
        return r.returncode, got, r.stderr.decode(errors="replace")

    def ftplib(self, fn, passive=True, trust=False):
        return ftp_session(self.sb, self.srv["addr"], self.login, fn, passive, trust, host="cli")

    def hops(self):
        return [r["items"].get("display") for r in self.daemon.requests() if r["command"] == "HOP"]

    def test_default_clients_through_the_transparent_passive_listener(self):
        self.start(transparent=True)

        def run(f):
            out = {}
            got = io.BytesIO()
            out["retr"] = f.retrbinary("RETR clean.txt", got.write)  # PASV, the 227 address ignored
            out["data"] = got.getvalue()
            out["mlsd"] = sorted(name for name, facts in f.mlsd() if facts.get("type") == "file")
            try:
                f.retrbinary("RETR eicar.com", got.write)
            except ftplib.error_perm as e:
                out["bad"] = str(e)
            return out

        out = self.ftplib(run)
        self.assertEqual(out["data"], CLEAN, self.sb.dump())
        self.assertEqual(out["retr"], "226 Data sent OK - TOLVA_FTP action 'accept'")
        self.assertEqual(out["mlsd"], ["big.bin", "clean.txt", "eicar.com", "keep.txt"])
        self.assertEqual(out["bad"], "550 Requested action not taken - TOLVA_FTP action 'deny'")
        # curl's default is EPSV; -P - is EPRT.
        for args in ((), ("-P", "-")):
            rc, got, err = self.curl("clean.txt", *args)
            self.assertEqual((rc, got), (0, CLEAN), err + self.sb.dump())
            rc, got, err = self.curl("eicar.com", *args)
            self.assertNotEqual(rc, 0)
            self.assertEqual(got, b"")
        rc, got, err = self.curl("big.bin")
        self.assertEqual((rc, len(got), got == BIG), (0, len(BIG), True), err)
        self.sb.write("/run/sandbox/big.up", BIG)
        rc, got, err = self.curl("big.copy", upload="/run/sandbox/big.up")
        self.assertEqual(rc, 0, err)
        self.assertTrue(self.sb.read(ROOT + "/big.copy") == BIG)
        self.assertEqual(self.hops(), ["clean.txt", "eicar.com"] + ["clean.txt", "eicar.com"] * 2 + ["big.bin", "big.copy"])
        seen = "\n".join(debug_lines(self.sb, "tolva_ftp"))
        for line in ("229 Entering Extended Passive Mode", "EPRT |1|10.200.2.1|", "227 Entering Passive Mode (10,200,2,2,"):
            self.assertIn(line, seen)

    def test_vsftpd_downloads_in_every_mode(self):
        self.start(server="vsftpd", transparent=True)
        for args in ((), ("--disable-epsv",), ("-P", "-"), ("-P", "-", "--disable-eprt")):
            rc, got, err = self.curl("clean.txt", *args)
            self.assertEqual((rc, got), (0, CLEAN), "%s: %s%s" % (args, err, self.sb.dump()))
            rc, got, err = self.curl("eicar.com", *args)
            self.assertEqual((rc != 0, got), (True, b""), args)
        self.assertEqual(self.hops(), ["clean.txt", "eicar.com"] * 4)

    def test_tls_is_hidden_and_refused(self):
        """vsftpd offers AUTH TLS and SSL: FEAT shows neither and AUTH is
        refused, so curl --ssl and lftp (which tries TLS) go on in plain
        text and are scanned, and curl --ssl-reqd gives up at once."""
        self.start(server="vsftpd", transparent=True, tls=True)

        def feat(f):
            try:
                f.sendcmd("AUTH TLS")
                refused = None
            except ftplib.error_perm as e:
                refused = str(e)
            return f.sendcmd("FEAT"), refused

        features, refused = self.ftplib(feat)
        self.assertIn("EPSV", features)
        self.assertNotIn("AUTH", features)
        self.assertEqual(refused, "502 Command disabled by TOLVA_FTP")
        rc, got, err = self.curl("clean.txt", "--ssl")
        self.assertEqual((rc, got), (0, CLEAN), err)
        rc, got, err = self.curl("eicar.com", "--ssl")
        self.assertEqual((rc != 0, got), (True, b""), err)
        started = time.monotonic()
        rc, got, err = self.curl("clean.txt", "--ssl-reqd")
        self.assertEqual((rc, got), (64, b""), err)
        self.assertLess(time.monotonic() - started, 5)
        out = "/run/sandbox/lftp"
        os.makedirs(self.sb.path(out), exist_ok=True)
        r = self.sb.run(["lftp", "-e", "set ftp:ssl-allow yes; set ftp:ssl-allow-anonymous yes; set net:timeout 10; "
                         "set net:max-retries 1; set cmd:fail-exit yes; lcd %s; get clean.txt; bye" % out,
                         "ftp://%s" % self.srv["addr"]], host="cli", timeout=40)
        self.assertEqual(r.returncode, 0, r.stderr + r.stdout)
        self.assertEqual(self.sb.read(out + "/clean.txt"), CLEAN)
        r = self.sb.run(["lftp", "-e", "set ftp:ssl-allow-anonymous yes; set net:timeout 10; set net:max-retries 1; "
                         "lcd %s; get eicar.com; bye" % out, "ftp://%s" % self.srv["addr"]], host="cli", timeout=40)
        self.assertNotEqual(r.returncode, 0)
        self.assertFalse(self.sb.exists(out + "/eicar.com") and self.sb.read(out + "/eicar.com"))
        self.assertEqual(self.hops(), ["clean.txt", "eicar.com", "clean.txt", "eicar.com"])

    def test_lftp_pipelining_its_commands(self):
        """lftp with ftp:sync-mode off sends its commands without waiting
        for each reply (TYPE, SIZE, MDTM, PASV and RETR in one write): every
        file still arrives whole, or is refused, both ways."""
        self.start(transparent=True)
        out = "/run/sandbox/lftp"
        os.makedirs(self.sb.path(out), exist_ok=True)
        settings = ("set ftp:sync-mode off; set net:timeout 10; set net:max-retries 1; set cmd:fail-exit yes; "
                    "lcd %s; " % out)
        url = "ftp://%s:%s@%s" % (USER, PASSWORD, self.srv["addr"])

        def lftp(commands):
            return self.sb.run(["lftp", "-e", settings + commands + "; bye", url], host="cli", timeout=60)

        r = lftp("mget clean.txt keep.txt big.bin")
        self.assertEqual(r.returncode, 0, r.stderr + r.stdout + self.sb.dump().encode())
        for name, data in (("clean.txt", CLEAN), ("keep.txt", KEPT), ("big.bin", BIG)):
            self.assertTrue(self.sb.read(out + "/" + name) == data, name)
        self.assertNotEqual(lftp("get eicar.com").returncode, 0)
        self.assertFalse(self.sb.exists(out + "/eicar.com") and self.sb.read(out + "/eicar.com"))
        r = lftp("put /run/sandbox/clean.up -o up.txt")
        self.assertEqual(r.returncode, 0, r.stderr + r.stdout)
        self.assertEqual(self.sb.read(ROOT + "/up.txt"), CLEAN)
        self.assertNotEqual(lftp("put /run/sandbox/eicar.up -o up.com").returncode, 0)
        self.assertFalse(self.sb.exists(ROOT + "/up.com") and self.sb.read(ROOT + "/up.com"))
        self.assertEqual(sorted(self.hops()), ["big.bin", "clean.txt", "eicar.com", "keep.txt", "up.com", "up.txt"])

    def test_commands_pipelined_behind_a_transfer(self):
        """vsftpd reads the next command once a transfer is over: so does the
        proxy, so that a LIST sent behind a RETR cannot make the file pass
        as a listing."""
        self.start(server="vsftpd", transparent=True)

        def run(f):
            out = []
            for name, after in (("eicar.com", "LIST"), ("eicar.com", "NLST"), ("clean.txt", "NOOP")):
                nums = re.search(r"\((.*)\)", f.sendcmd("PASV")).group(1).split(",")
                d = socket.create_connection((f.host, int(nums[4]) * 256 + int(nums[5])), timeout=10)
                f.sock.sendall(b"RETR %s\r\n%s\r\n" % (name.encode(), after.encode()))
                data = read_all(d)
                out.append((data,) + tuple(f.getmultiline() for _ in range(3))[1:])  # after the 150
            return out

        got = self.ftplib(run)
        deny = "550 Requested action not taken - TOLVA_FTP action 'deny'"
        self.assertEqual(got[0], (b"", deny, "425 Use PORT or PASV first."), self.sb.dump())
        self.assertEqual(got[1], (b"", deny, "425 Use PORT or PASV first."))
        self.assertEqual(got[2][0], CLEAN)
        self.assertEqual(got[2][1:], ("226 Data sent OK - TOLVA_FTP action 'accept'", "200 NOOP ok."))
        self.assertEqual(self.hops(), ["eicar.com", "eicar.com", "clean.txt"])

    def test_commands_behind_a_telnet_synch_abort_wait_for_its_reply(self):
        """lftp's ABOR: IAC IP in the stream, IAC as urgent data, then DM
        ABOR; a RETR and a LIST pipelined behind it are read once the ABOR
        is answered, as vsftpd reads them, so that the LIST cannot make the
        file a listing passed unscanned."""
        self.sb.write(ROOT + "/bigbad.bin", EICAR + b"\0" * (16 << 20))
        self.start(server="vsftpd", transparent=True)

        def run(f):
            nums = re.search(r"\((.*)\)", f.sendcmd("PASV")).group(1).split(",")
            d = socket.create_connection((f.host, int(nums[4]) * 256 + int(nums[5])), timeout=10)
            f.sock.sendall(b"\xff\xf4")
            f.sock.send(b"\xff", socket.MSG_OOB)
            f.sock.sendall(b"\xf2ABOR\r\nRETR bigbad.bin\r\nLIST\r\n")
            data = read_all(d)
            f.sock.settimeout(5)
            replies = b""
            while b"\r\n" + b"226" not in replies and b"550" not in replies:
                chunk = f.sock.recv(4096)
                if not chunk:
                    break
                replies += chunk
            return data, replies

        data, replies = self.ftplib(run)
        self.assertNotIn(EICAR, data, replies)
        self.assertIn("bigbad.bin", self.hops())

    def test_a_command_word_not_of_ascii_letters_is_refused(self):
        """pyftpdlib upper-cases a command word as Unicode: "RE\u017fT" is REST
        to it, which the proxy refuses (a piece of a file scanned alone could
        pass), but would not know for one."""
        self.start(server="pyftpdlib", transparent=True)

        def run(f):
            f.voidcmd("TYPE I")
            out = []
            for line in ("RE\u017fT 1", "\u017fTOR x", "RE\x00T 1"):
                try:
                    out.append(f.sendcmd(line))
                except ftplib.error_perm as e:
                    out.append(str(e))
            got = io.BytesIO()
            try:
                f.retrbinary("RETR eicar.com", got.write)
            except ftplib.error_perm as e:
                out.append(str(e))
            return out, got.getvalue()

        replies, data = self.ftplib(run)
        self.assertEqual([r[:3] for r in replies], ["502", "502", "502", "550"], replies)
        self.assertEqual(data, b"")

    def test_half_closed_client_gets_every_reply_in_order(self):
        """A script that sends its commands at once and ends its sending
        (printf ... | nc -N) gets every reply vsftpd gives before it reads
        the end, in order: the proxy's own reply to a PASV comes after the
        server's to the commands before it, and the listing comes."""
        self.start(server="vsftpd")
        login = b"USER anonymous\r\nPASS x\r\n"
        for commands, codes in ((login + b"SYST\r\nQUIT\r\n", ["220", "230", "230", "215", "221"]),
                                (login + b"PASV\r\nNLST\r\n", ["220", "230", "230", "227", "150", "226"])):
            replies, data = self.sb.call(half_closed_session, self.srv["addr"], commands, host="cli")
            self.assertEqual([l[:3] for l in replies.splitlines() if l[3:4] == " "], codes, replies)
            if b"NLST" in commands:
                self.assertIn(b"clean.txt", data)

    def test_without_the_transparent_listener_clients_fail_closed(self):
        self.start()
        # EPSV is refused, so curl falls back to PASV; it then connects to the
        # control connection's address, where no proxy listens.
        rc, got, err = self.curl("clean.txt")
        self.assertEqual((rc != 0, got), (True, b""), err)
        with self.assertRaises(OSError):
            self.ftplib(lambda f: f.retrbinary("RETR clean.txt", lambda b: None))
        self.assertEqual(self.hops(), [])
        # What the README tells clients to set: trust the 227 address, or
        # active mode.
        for args in (("--no-ftp-skip-pasv-ip",), ("-P", "-")):
            rc, got, err = self.curl("clean.txt", *args)
            self.assertEqual((rc, got), (0, CLEAN), err + self.sb.dump())
        got = io.BytesIO()
        self.assertEqual(self.ftplib(lambda f: f.retrbinary("RETR clean.txt", got.write) and got.getvalue(),
                                     trust=True), CLEAN)
        self.assertEqual(self.hops(), ["clean.txt"] * 3)

    def test_refused_uploads_leave_the_servers_file(self):
        self.start(transparent=True)

        def store(data, name="keep.txt"):
            def run(f):
                try:
                    return f.storbinary("STOR " + name, io.BytesIO(data))
                except ftplib.error_perm as e:
                    return str(e)
            return run

        for passive in (True, False):
            self.assertEqual(self.ftplib(store(EICAR), passive=passive),
                             "550 Requested action not taken - TOLVA_FTP action 'deny'")
            self.assertEqual(self.sb.read(ROOT + "/keep.txt"), KEPT, "passive" if passive else "active")
        for args in ((), ("-P", "-")):
            rc, got, err = self.curl("keep.txt", *args, upload="/run/sandbox/eicar.up")
            self.assertNotEqual(rc, 0, err)
            self.assertEqual(self.sb.read(ROOT + "/keep.txt"), KEPT, args)
        self.assertFalse(self.sb.exists(ROOT + "/new.com"))
        self.assertEqual(self.ftplib(store(EICAR, "new.com")), "550 Requested action not taken - TOLVA_FTP action 'deny'")
        self.assertFalse(self.sb.exists(ROOT + "/new.com"))
        def aborted(f):
            conn = f.transfercmd("STOR aborted.txt")
            conn.sendall(b"half a file")
            f.putcmd("ABOR")
            replies = [f.getline(), f.getline()]
            conn.close()
            return replies

        replies = self.ftplib(aborted)
        self.assertEqual(replies[0], "426 Connection closed; transfer aborted by TOLVA_FTP")
        self.assertTrue(replies[1].startswith("2"), replies)
        self.assertFalse(self.sb.exists(ROOT + "/aborted.txt"))
        # An accepted upload replaces the file, also in active mode and from curl.
        self.assertEqual(self.ftplib(store(b"first\n")), "226 Data sent OK - TOLVA_FTP action 'accept'")
        self.assertEqual(self.sb.read(ROOT + "/keep.txt"), b"first\n")
        self.assertEqual(self.ftplib(store(b"second\n"), passive=False), "226 Data sent OK - TOLVA_FTP action 'accept'")
        self.assertEqual(self.sb.read(ROOT + "/keep.txt"), b"second\n")
        rc, got, err = self.curl("keep.txt", upload="/run/sandbox/clean.up")
        self.assertEqual(rc, 0, err + self.sb.dump())
        self.assertEqual(self.sb.read(ROOT + "/keep.txt"), CLEAN)
        self.assertEqual(len(self.hops()), 8, self.hops())

    def test_appends_are_scanned_when_let_through(self):
        self.start(transparent=True, extra="partial_transfer_enabled=yes\n")

        def append(data):
            def run(f):
                try:
                    return f.storbinary("APPE keep.txt", io.BytesIO(data))
                except ftplib.error_perm as e:
                    return str(e)
            return run

        self.assertEqual(self.ftplib(append(b"more\n")), "226 Data sent OK - TOLVA_FTP action 'accept'")
        self.assertEqual(self.ftplib(append(EICAR)), "550 Requested action not taken - TOLVA_FTP action 'deny'")
        self.assertEqual(self.sb.read(ROOT + "/keep.txt"), KEPT + b"more\n")
        self.assertEqual(self.hops(), ["keep.txt", "keep.txt"])

    def test_only_the_peers_may_connect_to_the_data_listeners(self):
        self.start()
        addr, flag = self.srv["addr"], STATE + "/stranger.done"

        def stranger(port):
            """A third host takes the data port first: it gets nothing."""
            s = socket.create_connection((self.cli["local"], port), timeout=10)
            data = b""
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        return data
                    data += chunk
            except OSError:
                return data
            finally:
                s.close()

        def client():
            f = ftplib.FTP()
            f.connect(addr, 21, timeout=15)
            f.login(USER, PASSWORD)
            f.sendcmd("TYPE I")
            reply = f.sendcmd("PASV")
            nums = reply[reply.index("(") + 1:reply.index(")")].split(",")
            with open(STATE + "/stranger.port", "w") as p:
                p.write(str(int(nums[4]) * 256 + int(nums[5])))
            wait_for(lambda: os.path.exists(STATE + "/stranger.done"), 20, "the stranger")
            host = ".".join(nums[:4])
            conn = socket.create_connection((host, int(nums[4]) * 256 + int(nums[5])), timeout=15)
            f.putcmd("RETR clean.txt")
            data = read_all(conn)
            lines = [f.getline()]
            while not lines[-1].startswith("226") and not lines[-1][:1] in ("4", "5"):
                lines.append(f.getline())
            f.close()
            return data, lines[-1]

        call = self.sb.start_call(client, host="cli")
        wait_for(lambda: self.sb.exists(STATE + "/stranger.port"), 20, "the passive port")
        port = int(self.sb.read(STATE + "/stranger.port"))
        self.assertEqual(self.sb.call(stranger, port, host="evil"), b"")
        self.sb.write(flag, b"")
        data, final = call.result(30)
        self.assertEqual(data, CLEAN, self.sb.dump())
        self.assertEqual(final, "226 Data sent OK - TOLVA_FTP action 'accept'")
        self.assertTrue(any("Data connection from %s refused" % self.evil["addr"] in m
                            for m in debug_lines(self.sb, "tolva_ftp")))

    def test_only_the_server_may_connect_to_the_active_listener(self):
        self.start(server="vsftpd")  # vsftpd connects only once the transfer command came
        addr, flag = self.srv["addr"], STATE + "/stranger.done"

        def client():
            f = ftplib.FTP()
            f.connect(addr, 21, timeout=15)
            f.login("anonymous", "")
            f.sendcmd("TYPE I")
            listener = f.makeport()  # PORT: the proxy listens towards the server
            wait_for(lambda: os.path.exists(flag), 20, "the stranger")
            f.putcmd("RETR clean.txt")
            conn, _ = listener.accept()
            data = read_all(conn)
            final = f.getline()
            while final[:1] == "1" or final[3:4] == "-" or not final[:1].isdigit():
                final = f.getline()
            f.close()
            return data, final.strip()

        call = self.sb.start_call(client, host="cli")
        rx = re.compile(r"PORT 10,200,2,1,(\d+),(\d+)")
        m = wait_for(lambda: next((rx.search(l) for l in debug_lines(self.sb, "tolva_ftp") if rx.search(l)), None),
                     20, "the proxy's PORT to the server")
        port = int(m.group(1)) * 256 + int(m.group(2))

        def stranger():
            s = socket.create_connection((self.srv["local"], port), timeout=10)
            try:
                return s.recv(100)
            except OSError:
                return b""
            finally:
                s.close()

        self.assertEqual(self.sb.call(stranger, host="evil"), b"")
        self.sb.write(flag, b"")
        self.assertEqual(call.result(30), (CLEAN, "226 Data sent OK - TOLVA_FTP action 'accept'"), self.sb.dump())
        self.assertTrue(any("Data connection from %s refused" % self.evil["addr"] in m
                            for m in debug_lines(self.sb, "tolva_ftp")))

    def test_daemon_failing_mid_scan_refuses_the_file(self):
        self.start(transparent=True)
        for control in ({"close": 1}, {"close_after": 12}):
            self.daemon.set_control(control)
            rc, got, err = self.curl("clean.txt")
            self.assertEqual((rc != 0, got), (True, b""), control)

            def run(f):
                try:
                    return f.storbinary("STOR keep.txt", io.BytesIO(b"never stored\n"))
                except ftplib.all_errors as e:
                    return str(e)

            self.assertEqual(self.ftplib(run), "550 Requested action not taken - TOLVA_FTP action 'deny'")
            self.assertEqual(self.sb.read(ROOT + "/keep.txt"), KEPT)
        self.daemon.set_control({})
        rc, got, err = self.curl("clean.txt")
        self.assertEqual((rc, got), (0, CLEAN), err)
        self.agent.signal(signal.SIGTERM)
        self.assertEqual(self.agent.wait(10), 0, agent_output(self.sb, "tolva_ftp"))

    def test_a_daemon_that_never_answers(self):
        self.start(extra="timeout_scan=1\n")
        self.daemon.set_control({"never": 1, "fault_on": "hop"})
        addr, login = self.srv["addr"], self.login

        def many(n):
            import threading

            out = [None] * n

            def one(k):
                f = ftplib.FTP()
                f.trust_server_pasv_ipv4_address = True
                try:
                    f.connect(addr, 21, timeout=20)
                    f.login(*login)
                    f.retrbinary("RETR clean.txt", lambda b: None)
                    out[k] = "passed"
                except ftplib.all_errors as e:
                    out[k] = str(e)
                finally:
                    f.close()

            threads = [threading.Thread(target=one, args=(k,)) for k in range(n)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            return out

        def child_fds():
            with open("/proc/%d/task/%d/children" % (self.agent.pid, self.agent.pid)) as f:
                kids = f.read().split()
            return sum(len(os.listdir("/proc/%s/fd" % k)) for k in kids)

        refused = "550 Requested action not taken - TOLVA_FTP action 'deny'"
        fds = []
        for _ in range(2):
            self.assertEqual(self.sb.call(many, 25, host="cli", timeout=60), [refused] * 25, self.sb.dump())
            fds.append(child_fds())
        self.assertEqual(fds[0], fds[1])
        self.assertEqual(self.sb.read(ROOT + "/clean.txt"), CLEAN)
        # A stop while scans wait ends the agent at once.
        self.daemon.write_settings("ftp", section("timeout_scan=300\n"))
        stop(self.agent)
        self.agent = start_agent(self.sb, "tolva_ftp", PORT)
        self.addCleanup(stop, self.agent)
        seen = len(self.hops())
        call = self.sb.start_call(many, 5, host="cli")
        wait_for(lambda: len(self.hops()) >= seen + 5, 20, "five stalled scans")
        self.agent.signal(signal.SIGTERM)
        self.assertEqual(self.agent.wait(5), 0, agent_output(self.sb, "tolva_ftp"))
        self.assertNotIn("passed", call.result(30))


if __name__ == "__main__":
    unittest.main()
