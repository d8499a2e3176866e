"""The sandbox itself: the install layout and catalogues, privacy of its
files and network, the syslog catcher, time bounds and clean-up."""

import gettext
import os
import socket
import subprocess
import syslog
import unittest

from sandbox import DAEMON_PATH, ETC, OPT_BIN, OPT_LOCALE, Sandbox, wait_for

PO = r'''msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\n"

msgid "IDBA_HELLO|Hello"
msgstr "Hallo"
'''


class TestSandbox(unittest.TestCase):
    def test_layout_catalogue_and_privacy(self):
        with Sandbox(programs=[("/bin/true", OPT_BIN + "/tolva_true")], catalogues={"de": PO},
                     files={"/tmp/mine": "only here"}) as sb:
            self.assertEqual(sb.read(ETC + "/info/pkgid").splitlines()[0][:5], b"TOLVA")
            self.assertTrue(sb.exists(DAEMON_PATH))
            self.assertEqual(sb.run(["tolva_true"]).returncode, 0)   # PATH starts with the programs dir
            r = sb.run(["sh", "-c", 'echo "$LANG|$LANGUAGE"; test -d /var/log/tolva && echo x > /dev/null'])
            self.assertEqual((r.returncode, r.stdout), (0, b"C.UTF-8|\n"))
            self.assertFalse(os.path.exists("/tmp/mine"))

            def inside():
                t = gettext.translation("tolva", OPT_LOCALE, ["de"]).gettext("IDBA_HELLO|Hello")
                srv = socket.create_server(("127.0.0.1", 0))
                c = socket.create_connection(srv.getsockname(), timeout=5)
                c.close()
                srv.close()
                with open("/tmp/mine") as f:
                    return t, f.read()

            self.assertEqual(sb.call(inside), ("Hallo", "only here"))
        with Sandbox(daemon=False, edition=None, programs=[("tolva_daemon", "/usr/sbin/tolva_daemon")]) as sb:
            self.assertFalse(sb.exists(DAEMON_PATH))
            self.assertFalse(sb.exists(ETC + "/info/pkgid"))
            sb.start_daemon(path="/usr/sbin/tolva_daemon")   # the /usr layout, in a private overlay
            host_file = "/usr/sbin/" + sorted(os.listdir("/usr/sbin"))[0]
            self.assertEqual(sb.run(["test", "-e", host_file]).returncode, 0)   # the host's files stay
        self.assertFalse(os.path.exists("/usr/sbin/tolva_daemon"))

    def test_syslog_lines_are_recorded(self):
        with Sandbox() as sb:
            def log():
                syslog.openlog("tolva_x", syslog.LOG_PID | syslog.LOG_NDELAY, syslog.LOG_MAIL)
                syslog.syslog(syslog.LOG_ERR, "error[04d20000]: first")
                syslog.syslog(syslog.LOG_DEBUG, "debug[04d20000]: second\nline")
                return os.getpid()

            pid = sb.call(log)
            sb.wait_syslog("second")
            lines = sb.syslog()
            self.assertEqual([(l["facility"], l["severity"], l["ident"], l["pid"], l["msg"]) for l in lines],
                             [(syslog.LOG_MAIL, 3, "tolva_x", pid, "error[04d20000]: first"),
                              (syslog.LOG_MAIL, 7, "tolva_x", pid, "debug[04d20000]: second\nline")])

    def test_another_host_over_veth(self):
        with Sandbox() as sb:
            h = sb.add_host("server")

            def serve():
                srv = socket.create_server((h["addr"], 2525))
                c, peer = srv.accept()
                with c:
                    c.sendall(c.recv(100).upper())
                srv.close()
                return peer[0]

            server = sb.start_call(serve, host="server")

            def client():
                def attempt():
                    try:
                        return socket.create_connection((h["addr"], 2525), timeout=5)
                    except ConnectionRefusedError:
                        return None
                with wait_for(attempt, 10, "the server") as c:
                    c.sendall(b"hello")
                    return c.recv(100)

            self.assertEqual(sb.call(client), b"HELLO")
            self.assertEqual(server.result(10), h["local"])
            self.assertIn(h["addr"].encode(), sb.run(["ip", "-4", "addr"], host="server").stdout)

    def test_time_bound_and_clean_up(self):
        with Sandbox() as sb:
            with self.assertRaises(subprocess.TimeoutExpired):
                sb.run(["sleep", "30"], timeout=0.3)
            p = sb.spawn(["sleep", "30"])
            pid = p.pid
            self.assertTrue(os.path.exists("/proc/%d" % pid))
        wait_for(lambda: not os.path.exists("/proc/%d" % pid) or
                 open("/proc/%d/stat" % pid).read().split(")")[1].split()[0] == "Z", 5, "the program to end")


if __name__ == "__main__":
    unittest.main()
