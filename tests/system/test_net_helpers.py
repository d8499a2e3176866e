"""Network helpers across hosts: three network namespaces, a client, a router
that runs the helpers as a transparent proxy and a server, joined by veth
pairs. The helpers run inside the test driver net_probe, which logs to a
syslog catcher of this test. Every namespace and process is this test's own
and is removed when the test ends, whatever its outcome.
"""
import os
import select
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import uuid

BUILD = os.environ.get("TOLVA_BUILD_DIR", "")
PROBE = os.path.join(BUILD, "testprogs", "net_probe")

CLIENT, ROUTER1, ROUTER2, SERVER = "10.250.1.2", "10.250.1.1", "10.250.2.1", "10.250.2.2"
ROUTER6 = "fd00:250:1::1"
PROXY_PORT = 3128

# Runs a command with a private /dev whose /dev/log is this test's syslog
# catcher, and a resolver that only asks the namespace's own loopback.
WRAP = r'''
set -e
t="$1"; shift
mkdir -p "$t/hostdev"
mount --rbind /dev "$t/hostdev"
mount -t tmpfs -o mode=0755 tmpfs /dev
for n in null zero full random urandom; do : > "/dev/$n"; mount --bind "$t/hostdev/$n" "/dev/$n"; done
umount -l "$t/hostdev"
: > /dev/log
mount --bind "$t/log" /dev/log
mount --bind "$t/resolv.conf" /etc/resolv.conf
exec "$@"
'''


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)


class Probe:
    """One net_probe process in a namespace, driven one command at a time."""

    def __init__(self, test, ns, name, env=None):
        self.err = open(os.path.join(test.tmp, name + ".stderr"), "w+b")
        self.p = subprocess.Popen(
            ["ip", "netns", "exec", ns, "unshare", "--mount", "--propagation", "private",
             "sh", "-c", WRAP, "sh", test.tmp, PROBE],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, env=env)
        self.buf = b""
        test.addCleanup(self.close)

    def send(self, line):
        self.p.stdin.write(line.encode() + b"\n")
        self.p.stdin.flush()

    def read(self, timeout=20):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.p.stdout], [], [], left)[0]:
                raise AssertionError("net_probe gave no answer in time")
            chunk = os.read(self.p.stdout.fileno(), 4096)
            if not chunk:
                raise AssertionError("net_probe ended: " + self.stderr())
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode()

    def cmd(self, line):
        self.send(line)
        return self.read()

    def lines_until_end(self, line):
        self.send(line)
        out = []
        while (l := self.read()) != "end":
            out.append(l)
        return out

    def stderr(self):
        self.err.seek(0)
        return self.err.read().decode(errors="replace")

    def wait(self, timeout=20):
        try:
            self.p.stdin.close()
        except OSError:
            pass
        return self.p.wait(timeout)

    def close(self):
        if self.p.poll() is None:
            try:
                self.p.stdin.close()
                self.p.wait(5)
            except (OSError, subprocess.TimeoutExpired):
                self.p.kill()
                self.p.wait()
        self.p.stdout.close()
        self.err.close()


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(PROBE), "needs root and the built net_probe")
class NetHelpers(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="test_net_helpers.")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        with open(os.path.join(self.tmp, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\n")
        self.log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.log.bind(os.path.join(self.tmp, "log"))
        self.addCleanup(self.log.close)
        self.seen = []

        tag = "%d_%s" % (os.getpid(), uuid.uuid4().hex[:6])
        self.ns = {k: "nh%s_%s" % (k, tag) for k in ("c", "r", "s")}
        for ns in self.ns.values():
            run("ip", "netns", "add", ns)
            self.addCleanup(subprocess.run, ["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        c, r, s = self.ns["c"], self.ns["r"], self.ns["s"]
        run("ip", "link", "add", "vc", "netns", c, "type", "veth", "peer", "name", "vr1", "netns", r)
        run("ip", "link", "add", "vs", "netns", s, "type", "veth", "peer", "name", "vr2", "netns", r)
        for ns, dev, addr in ((c, "vc", CLIENT), (r, "vr1", ROUTER1), (r, "vr2", ROUTER2), (s, "vs", SERVER)):
            run("ip", "-n", ns, "addr", "add", addr + "/24", "dev", dev)
            run("ip", "-n", ns, "link", "set", dev, "up")
            run("ip", "-n", ns, "link", "set", "lo", "up")
        run("ip", "-n", r, "addr", "add", ROUTER6 + "/64", "dev", "vr1", "nodad")
        run("ip", "-n", c, "route", "add", "default", "via", ROUTER1)
        run("ip", "-n", s, "route", "add", "default", "via", ROUTER2)
        run("ip", "netns", "exec", r, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1")

    def probe(self, where, env=None):
        return Probe(self, self.ns[where], where + str(len(self._cleanups)), env)

    def wait_log(self, text, timeout=10):
        """Waits until a syslog line of net_probe contains text."""
        deadline = time.monotonic() + timeout
        while not any(text in l for l in self.seen):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.log], [], [], left)[0]:
                self.fail("no syslog line with %r in:\n%s" % (text, "\n".join(self.seen)))
            self.seen.append(self.log.recv(8192).decode(errors="replace"))
        return next(l for l in self.seen if text in l)

    def test_listening_and_its_failures(self):
        r = self.probe("r")
        self.assertNotEqual(r.cmd("listen %s %d" % (ROUTER1, PROXY_PORT)), "fd -1")
        self.assertIn("debug", self.wait_log("Server is listening on %s:%d" % (ROUTER1, PROXY_PORT)))
        self.assertEqual(r.cmd("listen %s %d" % (ROUTER1, PROXY_PORT)), "fd -1")
        line = self.wait_log("Cannot bind to %s:%d: Address already in use" % (ROUTER1, PROXY_PORT))
        self.assertIn("warning", line)
        self.assertEqual(r.cmd("listen 10.250.9.9 3130"), "fd -1")
        self.wait_log("Cannot bind to 10.250.9.9:3130: Cannot assign requested address")
        self.assertEqual(r.cmd("fail_listen"), "ok")
        self.assertEqual(r.cmd("listen %s 3131" % ROUTER2), "fd -1")
        self.wait_log("Cannot listen on %s:3131: Address already in use" % ROUTER2)
        self.assertNotEqual(r.cmd("listen - 3129"), "fd -1")
        self.wait_log("Server is listening on :3129")
        self.assertNotEqual(r.cmd("listen_addr %s 3132" % ROUTER2), "fd -1")
        self.wait_log("Server is listening on 0xAFA0201:3132")
        self.assertEqual(r.cmd("listen_addr %s 3132" % ROUTER2), "fd -1")
        self.wait_log("Cannot bind to 0xAFA0201:3132: Address already in use")
        self.assertEqual(r.cmd("listen %s 70000" % ROUTER1), "fd -1")
        self.wait_log("Cannot resolve %s:70000: " % ROUTER1)
        self.assertEqual(r.cmd("listen no-such-host 80"), "fd -1")
        self.wait_log("Cannot resolve no-such-host:80: ")
        self.assertEqual(r.cmd("rlimit 3"), "ok")
        self.assertEqual(r.cmd("listen %s 3133" % ROUTER1), "fd -1")
        self.wait_log("Cannot create socket: Too many open files")

        # The port of every address is reached from both sides; the port of one
        # address only on that address.
        c, s = self.probe("c"), self.probe("s")
        self.assertNotEqual(c.cmd("connect %s 3129" % ROUTER1), "fd -1")
        self.assertNotEqual(s.cmd("connect %s 3129" % ROUTER2), "fd -1")
        self.assertNotEqual(c.cmd("connect %s %d" % (ROUTER1, PROXY_PORT)), "fd -1")
        self.assertEqual(s.cmd("connect %s %d" % (ROUTER2, PROXY_PORT)), "fd -1")
        self.wait_log("Cannot connect to %s:%d: Connection refused" % (ROUTER2, PROXY_PORT))

    def test_local_socket_failures(self):
        r = self.probe("r")
        plain = os.path.join(self.tmp, "plain")
        with open(plain, "w") as f:
            f.write("keep")
        self.assertEqual(r.cmd("unix %s 0600" % plain), "fd -1")
        self.wait_log("Cannot bind to %s: Address already in use" % plain)
        with open(plain) as f:
            self.assertEqual(f.read(), "keep")
        self.assertEqual(r.cmd("unix @%s 0600" % ("x" * 107)), "fd -1")
        self.wait_log("Cannot resolve %s: File name too long" % ("x" * 107))
        self.assertEqual(r.cmd("fail_listen"), "ok")
        self.assertEqual(r.cmd("unix @net_probe 0600"), "fd -1")
        self.wait_log("Cannot listen on net_probe: Address already in use")
        self.assertNotEqual(r.cmd("unix @net_probe 0600"), "fd -1")

    def test_self_check_on_the_listening_port(self):
        r = self.probe("r")
        added = "10.250.3.1"
        self.assertEqual(r.cmd("exclude %d %s %d" % (PROXY_PORT, added, PROXY_PORT)), "exclude 0 connect -1")
        self.wait_log("Cannot connect to %s:%d: Network is unreachable" % (added, PROXY_PORT))
        self.assertEqual(r.cmd("exclude6 %d fd00:999::1 %d" % (PROXY_PORT, PROXY_PORT)), "exclude 0 connect -1")
        self.wait_log("Cannot connect to :%d: Network is unreachable" % PROXY_PORT)
        run("ip", "-n", self.ns["r"], "addr", "add", added + "/32", "dev", "lo")  # after the list was read
        this_host = [ROUTER1, ROUTER2, added, "127.0.0.1", "127.0.0.2", "127.255.255.254", "0.0.0.0", "0.1.2.3"]
        this_host6 = [ROUTER6, "::1", "::", "::ffff:127.0.0.2", "::ffff:" + ROUTER2]
        for form, addrs in (("exclude", this_host), ("exclude6", this_host6)):
            for a in addrs:
                with self.subTest(address=a):
                    self.assertEqual(r.cmd("%s %d %s %d" % (form, PROXY_PORT, a, PROXY_PORT)), "exclude -2 connect -2")
                    other_port = r.cmd("%s %d %s %d" % (form, PROXY_PORT, a, PROXY_PORT + 1)).split()
                    self.assertEqual(other_port[:2], ["exclude", "0"])
                    self.assertNotEqual(other_port[3], "-2")
        for a in (CLIENT, SERVER):
            with self.subTest(address=a):
                self.assertEqual(r.cmd("exclude %d %s %d" % (PROXY_PORT, a, PROXY_PORT)), "exclude 0 connect 0")
        for a in ("fd00:250:1::2", "::ffff:" + SERVER):
            with self.subTest(address=a):
                self.assertEqual(r.cmd("exclude6 %d %s %d" % (PROXY_PORT, a, PROXY_PORT)).split()[:2], ["exclude", "0"])
        self.assertEqual(r.cmd("exclude %d no-such-host %d" % (PROXY_PORT, PROXY_PORT)), "exclude -1 connect -1")
        self.wait_log("Cannot resolve no-such-host:%d: " % PROXY_PORT)
        self.assertEqual(r.cmd("exclude %d no-such-host %d" % (PROXY_PORT, PROXY_PORT + 1)).split()[:2],
                         ["exclude", "0"])

    def accepted(self, line):
        w = line.split()
        self.assertEqual(w[0], "accepted", line)
        return dict(zip(w[1::2], w[2::2]))

    def test_original_destination_behind_redirect(self):
        r, s, c = self.probe("r"), self.probe("s"), self.probe("c")
        self.assertNotEqual(s.cmd("listen - 80"), "fd -1")
        self.assertNotEqual(r.cmd("listen - %d" % PROXY_PORT), "fd -1")
        proxy = "%s:%d" % (ROUTER1, PROXY_PORT)

        # Not redirected, before the packet filter has any rule: the local address.
        self.assertNotEqual(c.cmd("connect %s %d" % (ROUTER1, PROXY_PORT)), "fd -1")
        a = self.accepted(r.cmd("accept"))
        self.assertEqual((a["local"], a["dst"], a["rc"], a["exclude"]), (proxy, proxy, "0", "-2"))

        nft = ["ip", "netns", "exec", self.ns["r"], "nft"]
        run(*nft, "add table ip nat")
        run(*nft, "add chain ip nat pre { type nat hook prerouting priority -100 ; }")
        run(*nft, "add rule ip nat pre tcp dport 80 redirect to :%d" % PROXY_PORT)

        c2 = self.probe("c")
        self.assertNotEqual(c2.cmd("connect %s 80" % SERVER), "fd -1")
        a = self.accepted(r.cmd("accept"))
        self.assertEqual((a["local"], a["dst"], a["rc"], a["exclude"]), (proxy, SERVER + ":80", "0", "0"))
        self.assertTrue(a["peer"].startswith(CLIENT + ":"), a)
        # The proxy reaches the original destination with its own connection.
        s.send("serve")
        c2.send("send hello")
        self.assertEqual(r.cmd("relay"), "relayed hello")
        self.assertEqual(c2.read(), "reply echo-hello")
        self.assertTrue(s.read().startswith("served hello peer %s:" % ROUTER2))

        # Not redirected while the rule is in force: the local address again.
        c3 = self.probe("c")
        self.assertNotEqual(c3.cmd("connect %s %d" % (ROUTER1, PROXY_PORT)), "fd -1")
        a = self.accepted(r.cmd("accept"))
        self.assertEqual((a["local"], a["dst"], a["rc"], a["exclude"]), (proxy, proxy, "0", "-2"))

    def test_interface_list_and_dump(self):
        r = self.probe("r")
        entries = r.lines_until_end("ifaces")
        for want in ("iface lo 2 127.0.0.1 8", "iface vr1 2 %s 24" % ROUTER1, "iface vr2 2 %s 24" % ROUTER2,
                     "iface vr1 4 %s -" % ROUTER6, "iface lo 4 ::1 -"):
            self.assertIn(want, entries)
        for dev in ("vr1", "vr2"):
            out = subprocess.run(["ip", "-n", self.ns["r"], "-o", "link", "show", dev], check=True,
                                 capture_output=True, text=True).stdout.split()
            mac = out[out.index("link/ether") + 1]
            self.assertEqual([e for e in entries if e.startswith("iface %s 1 " % dev)], ["iface %s 1 %s -" % (dev, mac)])
        self.assertFalse([e for e in entries if e.startswith("iface lo 1")])  # loopback is no Ethernet
        for line in ("lo: 127.0.0.1", "vr1: %s" % ROUTER1, "vr2: %s" % ROUTER2):
            self.assertIn("debug", self.wait_log(line))
        self.assertFalse([l for l in self.seen if ROUTER6 in l])  # only IPv4 entries are dumped

        # A list that cannot be read ends the program. The leak check at exit
        # would need a descriptor too, so it is off in this run.
        r = self.probe("r", dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        self.assertEqual(r.cmd("rlimit 0"), "ok")
        r.send("ifaces")
        self.assertEqual(r.wait(), 71, r.stderr())
        self.assertIn("Cannot get network interface addresses: Too many open files", r.stderr())


if __name__ == "__main__":
    unittest.main()
