"""tolva_cli against the stand-in daemon in a sandbox: the requests on the
wire, the output lines and exit statuses, the daemon's faults, the common
command line, and the walk into directories (also through links that lead
back to an ancestor)."""

import os
import socket
import struct
import unittest

import wire
from sandbox import DAEMON_SOCKET, OPT_BIN, Sandbox, wait_for

CLI = OPT_BIN + "/tolva_cli"
SETTINGS = {"cli": 'syslog_facility="none"\n'}
T = "/tmp/t"


def lines(data):
    return data.decode().splitlines()


class CliCase(unittest.TestCase):
    daemon = True

    def setUp(self):
        self.sb = Sandbox(programs=["tolva_cli"]).start()
        self.addCleanup(self.sb.close)
        self.d = self.sb.start_daemon(settings=SETTINGS) if self.daemon else None

    def cli(self, *args, prefix=()):
        r = self.sb.run(list(prefix) + [CLI] + list(args), timeout=30)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def hops(self):
        return [r for r in self.d.requests() if r["command"] == "HOP"]


class TestWire(CliCase):
    def test_gset_then_one_hop_per_file_with_the_files_own_descriptor(self):
        self.sb.write(T + "/a", b"first\n")
        self.sb.write(T + "/b", b"second\n")
        os.symlink(T + "/b", self.sb.path(T + "/link"))
        rc, out, err = self.cli(T + "/a", T + "/link")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, '%s/a: action="accepted"\n%s/b: action="accepted"\n' % (T, T))
        reqs = self.d.wait_requests(3)
        self.assertEqual([r["command"] for r in reqs], ["GSET", "HOP", "HOP"])
        self.assertEqual(reqs[0]["items"]["client"], "cli")
        self.assertEqual({r["conn"] for r in reqs}, {reqs[0]["conn"]})   # one connection for the run
        for r, name in zip(reqs[1:], ("a", "b")):
            self.assertEqual(r["violations"], [])
            self.assertEqual(r["code"], 0x100005)
            self.assertEqual(r["fields"]["flags"], 4)
            self.assertEqual(r["fields"]["path_offset"], 0)
            self.assertEqual(r["fields"]["user_offset"], 0)
            self.assertEqual((r["fields"]["pid"], r["fields"]["word36"], r["fields"]["word44"]), (0, 0, 0))
            self.assertEqual(r["items"]["display"], "%s/%s" % (T, name))   # the canonical path
            self.assertEqual(r["items"]["client"], "cli")
            st = os.stat(self.sb.path("%s/%s" % (T, name)))
            fd = r["extra"]["fd"]
            self.assertEqual((fd["dev"], fd["ino"], fd["mode"]), (st.st_dev, st.st_ino, "rw"))

    def test_a_file_the_user_may_only_read_goes_read_only(self):
        self.sb.write(T + "/ro", b"read me\n", mode=0o644)
        rc, out, err = self.cli(T + "/ro", prefix=["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"])
        self.assertEqual((rc, out), (0, '%s/ro: action="accepted"\n' % T), err)
        fd = self.hops()[0]["extra"]["fd"]
        self.assertEqual((fd["mode"], fd["ino"]), ("r", os.stat(self.sb.path(T + "/ro")).st_ino))


class TestOutput(CliCase):
    def test_verdicts_objects_and_statuses(self):
        self.sb.write(T + "/clean", b"nothing here\n")
        self.sb.write(T + "/eicar", wire.EICAR + b"\n")
        self.sb.write(T + "/odd", b"TOLVA-STANDIN-VERDICT action=7 av=250 as=999 reason=2 threat=Odd.X text=held "
                      b"info=more\n")
        self.sb.write(T + "/d/inner", b"inner\n")
        os.mkfifo(self.sb.path(T + "/fifo"))
        cases = [
            # arguments, status, standard output, a text on standard error
            ([T + "/clean"], 0, ['%s/clean: action="accepted"' % T], None),
            ([T + "/eicar", T + "/clean"], 3,
             ['%s/eicar: action="rejected"' % T, '%s/eicar: virus="EICAR-Test-File"' % T,
              '%s/clean: action="accepted"' % T], None),
            ([T + "/odd"], 1, ['%s/odd: action="deferred"' % T,
                               '%s/odd: virus="Odd.X" action="held" info="more"' % T], None),
            ([T + "/d"], 0, ["%s/d: skipped" % T], None),
            ([T + "/fifo"], 0, ["%s/fifo: skipped" % T], None),
            ([T + "/missing", T + "/clean"], 1, ['%s/clean: action="accepted"' % T],
             "%s/missing: No such file or directory" % T),
            (["--subdir", T + "/d/"], 0, ['%s/d/inner: action="accepted"' % T], None),
        ]
        for args, status, out, err_text in cases:
            with self.subTest(args=args):
                rc, out_text, err = self.cli(*args)
                self.assertEqual(rc, status, err)
                self.assertEqual(out_text.splitlines(), out)
                if err_text:
                    self.assertIn(err_text, err)

    def test_a_path_whose_real_path_is_too_long_is_scanned_as_given(self):
        # 25 levels of 200 characters: the real path passes the system's
        # limit, the relative name from the innermost directory does not.
        part, depth = "d" * 200, 25
        self.sb.write(T + "/.keep", b"")
        fd = os.open(self.sb.path(T), os.O_RDONLY)
        for _ in range(depth):
            os.mkdir(part, dir_fd=fd)
            inner = os.open(part, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = inner
        for name in ("f", "s/g"):
            if name == "s/g":
                os.mkdir("s", dir_fd=fd)
            with open(os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "wb") as f:
                f.write(b"clean\n")
        os.close(fd)
        go_in = "import os, sys\nos.chdir(%r)\nfor _ in range(%d): os.chdir(%r)\nos.execv(sys.argv[1], sys.argv[1:])"
        rc, out, err = self.cli("--subdir", "f", "s", prefix=["python3", "-c", go_in % (T, depth, part)])
        self.assertEqual((rc, out), (0, 'f: action="accepted"\ns/g: action="accepted"\n'), err)
        self.assertEqual([h["items"]["display"] for h in self.hops()], ["f", "s/g"])
        # Every path is resolved on its own, so each is warned about.
        texts = " ".join(e["texts"][0] for e in self.d.wait_events(3))
        for name in ("f", "s", "s/g"):
            self.assertIn("Cannot canonicalize %s: File name too long" % name, texts)

    def test_subdir_from_the_settings_walks_and_links_back_never_loop(self):
        self.d.write_settings("cli", 'syslog_facility="none"\nsubdir=yes\n')
        self.sb.write(T + "/top/f1", b"one\n")
        self.sb.write(T + "/top/sub/f2", wire.EICAR)
        os.symlink(T + "/top", self.sb.path(T + "/top/sub/up"))      # back to an ancestor
        os.symlink("..", self.sb.path(T + "/top/sub/parent"))
        os.symlink(T + "/top/sub/f2", self.sb.path(T + "/top/f2link"))
        rc, out, err = self.cli(T + "/top")
        self.assertEqual(rc, 3, err)
        got = sorted(out.splitlines())
        self.assertEqual(got, sorted([
            '%s/top/f1: action="accepted"' % T,
            '%s/top/sub/f2: action="rejected"' % T, '%s/top/sub/f2: virus="EICAR-Test-File"' % T,
            '%s/top/sub/f2: action="rejected"' % T, '%s/top/sub/f2: virus="EICAR-Test-File"' % T,
            "%s/top: skipped" % T, "%s/top: skipped" % T,
        ]))

    def test_output_that_cannot_be_written_is_a_local_error(self):
        self.sb.write(T + "/clean", b"x\n")
        rc, out, err = self.cli(T + "/clean", prefix=["sh", "-c", 'exec "$0" "$@" >/dev/full'])
        self.assertEqual(rc, 1)
        self.assertIn("stdout: No space left on device", err)

    def test_closed_standard_output_never_takes_the_daemon_connection(self):
        # More result lines than one stdio buffer holds, so that they are
        # written while the connection is still in use.
        files = []
        for n in range(150):
            files.append("%s/file%03d" % (T, n))
            self.sb.write(files[-1], b"clean\n")
        rc, out, err = self.cli(*files, prefix=["sh", "-c", 'exec "$0" "$@" >&-'])
        self.assertEqual(rc, 1)
        self.assertIn("stdout: Bad file descriptor", err)
        self.assertNotIn("Cannot scan", err)
        hops = self.hops()
        self.assertEqual(len(hops), len(files))
        self.assertEqual([h["violations"] for h in hops if h["violations"]], [])
        self.assertEqual([r["command"] for r in self.d.requests()], ["GSET"] + ["HOP"] * len(files))

    def test_unreadable_directory_gives_its_perror_line(self):
        self.sb.write(T + "/closed/f", b"x\n")
        os.chmod(self.sb.path(T + "/closed"), 0o311)
        rc, out, err = self.cli("--subdir", T + "/closed",
                                prefix=["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"])
        self.assertEqual((rc, out), (1, ""))
        self.assertIn("%s/closed: Permission denied" % T, err)


class TestDaemonFaults(CliCase):
    def test_error_answer_and_a_daemon_that_closes_mid_reply(self):
        for n in range(3):
            self.sb.write(T + "/f%d" % n, b"clean %d\n" % n)
        files = [T + "/f%d" % n for n in range(3)]
        self.d.set_control({"error": "engine broke", "fault_on": "hop"})
        rc, out, err = self.cli(files[0])
        self.assertEqual((rc, out), (1, '%s/f0: action="deferred"\n' % T))
        self.assertIn("Cannot scan: engine broke", err)
        ev = self.d.wait_events(1)   # errors also reach the daemon's event log
        self.assertIn("Cannot scan: engine broke", ev[0]["texts"][0])
        self.assertEqual(ev[0]["violations"], [])

        self.d.set_control({"close_after": 20, "fault_on": "hop"})
        rc, out, err = self.cli(*files)
        self.assertEqual(rc, 1)
        self.assertEqual(out.splitlines(), ['%s: action="deferred"' % f for f in files])
        self.assertEqual(err.count("Cannot scan: Daemon closed connection"), 3, err)

    def test_short_answer_is_deferred(self):
        self.sb.write(T + "/f", b"x\n")
        self.d.set_control({"short_hop": 1})
        rc, out, err = self.cli(T + "/f")
        self.assertEqual((rc, out), (1, '%s/f: action="deferred"\n' % T))
        self.assertIn("Cannot scan: ", err)

    def test_scan_log_is_ok_reads_clean(self):
        """A scripted daemon in the stand-in's place answers with groups the
        stand-in cannot produce."""
        self.sb.write(T + "/f", b"x\n")
        groups = [("inner.zip/a", "is OK", "", ""), ("inner.zip/b", "", "", "packed"), ("c", "", "", "")]
        ready = "/run/sandbox/fake.ready"
        call = self.sb.start_call(scripted_daemon, ready, [gset_answer(b'syslog_facility="none"\n'),
                                                           hop_answer(0, groups)])
        wait_for(lambda: self.sb.exists(ready), 10, "the scripted daemon")
        rc, out, err = self.cli(T + "/f")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.splitlines(), ['%s/f: action="accepted"' % T, "inner.zip/a: clean",
                                            'inner.zip/b: info="packed"', "c: clean"])
        self.assertEqual([r[0] for r in call.result(10)], [2, 0x100005])


class TestNoDaemon(CliCase):
    daemon = False

    def test_unreachable_daemon_and_a_failed_fetch_exit_1(self):
        self.sb.write(T + "/f", b"x\n")
        rc, out, err = self.cli(T + "/f")
        self.assertEqual((rc, out), (1, ""))
        self.assertIn("Daemon is not running", err)
        d = self.sb.start_daemon(settings={})   # no "cli" section: the fetch fails
        rc, out, err = self.cli(T + "/f")
        self.assertEqual((rc, out), (1, ""))
        self.assertIn("Cannot get setup from daemon", err)
        self.assertEqual([r["command"] for r in d.requests()], ["GSET"])


HELP = """Usage: tolva_cli [OPTIONS..] FILES..
TOLVA Command line interface module

Common options:
  -h, --help     show help and quit
  -v, --version  show version information and quit

Exit codes:
  0  accept
  1  defer
  2  discard
  3  reject

Copyright (c) Vemora. All rights reserved.
To report issues, please visit https://support.vemora.example/
"""


class TestCommandLine(CliCase):
    def test_help_version_and_errors_never_reach_the_daemon(self):
        rc, out, err = self.cli("--help", "--bogus", T)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, HELP)
        self.assertEqual(self.cli("-h"), (rc, out, err))

        rc, out, err = self.cli("-v", "x")
        self.assertEqual((rc, out), (0, "%s (tolva) 4.5.11\n" % CLI))
        cases = [
            (["--bogus", T], "Unknown option `--bogus'"),
            (["-x"], "Unknown option `-x'"),
            (["--subdir=yes", T], "`--subdir=yes' option does not accept argument"),
            (["--version=2"], "`--version=2' option does not accept argument"),
            ([], "No objects to scan selected"),
            (["--subdir"], "No objects to scan selected"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                rc, out, err = self.cli(*args)
                self.assertEqual((rc, out), (64, ""))
                self.assertIn(text, err)
        self.assertEqual(self.d.requests(), [])


# ---------------------------------------------------------------- a scripted daemon

def gset_answer(text):
    return struct.pack("<8I", 32 + len(text), 2, 0, 1, 0, 0, 0, 0) + text


def hop_answer(action, groups, av=200, as_=100, reason=0):
    log = b"".join(b"".join(s.encode() + b"\0" for s in g) for g in groups)
    head = struct.pack("<9IQI", 48 + len(log), 5, 0, action, av, as_, 0, 0, reason, 0, 0)
    return head + log


def scripted_daemon(ready, answers):
    """Takes the stand-in's socket path, answers one connection's requests
    with `answers` in order and returns (code, length) of each request."""
    os.unlink(DAEMON_SOCKET)
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(DAEMON_SOCKET)
    srv.listen(1)
    srv.settimeout(20)
    open(ready, "w").close()
    conn, _ = srv.accept()
    conn.settimeout(20)
    seen = []
    for answer in answers:
        buf = b""
        while len(buf) < 8 or len(buf) < struct.unpack_from("<I", buf)[0]:
            data, anc, _, _ = conn.recvmsg(65536, socket.CMSG_SPACE(4 * 4))
            for level, kind, fds in anc:
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    for fd in struct.unpack("%di" % (len(fds) // 4), fds[:len(fds) // 4 * 4]):
                        os.close(fd)
            if not data:
                return seen
            buf += data
        seen.append((struct.unpack_from("<I", buf, 4)[0], len(buf)))
        conn.sendall(answer)
    conn.close()
    srv.close()
    return seen


if __name__ == "__main__":
    unittest.main()
