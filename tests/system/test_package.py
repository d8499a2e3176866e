"""The Debian package as an admin meets it, on a private root of the host's
own Debian (debroot.py: the host keeps nothing): `apt-get install ./tolva_*.deb`
installs it from the dependencies already there; before the scanning daemon
is installed a program names the daemon it did not find; a new root login
finds the programs and their manual pages; the set-user-id recipe for one
group (dpkg-statoverride) survives `apt-get install` of a later build,
which upgrades (its version sorts later) and shows its own version in
--version; after an agent ran, `apt-get purge` leaves nothing of the package
or of what the agent made. The packages are made from this build's programs
by scripts/package, as CI makes the release one."""

import os
import shutil
import subprocess
import tempfile
import unittest

from debroot import DebRoot
from sandbox import find_program, wait_for

BUILD = os.environ.get("TOLVA_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build", "asan")
SOURCE = os.environ.get("TOLVA_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
BIN = "/opt/vemora/tolva/bin"
DAEMON = "/opt/vemora/tolva/sbin/tolva_daemon"
# The blocked-URL cache's directory, which the agent makes when it starts.
CACHE = "/var/opt/vemora/tolva/cache/http"
STANDIN = "/run/standin"
# What the package manager and the recipe's group keep of any package's
# life: its databases, logs and caches, and the backups of the group files.
BOOKKEEPING = ("/var/lib/dpkg", "/var/lib/apt", "/var/cache/apt", "/var/cache/debconf", "/var/cache/ldconfig",
               "/var/cache/man", "/var/log", "/etc/ld.so.cache", "/etc/group-", "/etc/gshadow-")
HTTP = """num_proc = 1
num_thrd = 1
listen_addr = "127.0.0.1"
listen_port = 3128
http_template_infected = "<html>INFECTED %log%</html>"
http_template_notscanned = "<html>NOT SCANNED %log%</html>"
cache_url_blocked_size = 100
cache_url_blocked_eltime = 10
syslog_facility = "none"
"""


def package(out, version=None):
    argv = ["bash", os.path.join(SOURCE, "scripts/package"), "--build", BUILD, "--out", out]
    if version:
        argv += ["--version", version]
    return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def made(*procs):
    """The paths of the packages the packagers made, once each has ended."""
    ends = [proc.communicate(timeout=300) + (proc.returncode,) for proc in procs]
    for out, err, status in ends:
        if status != 0:
            raise AssertionError("scripts/package failed: " + err.decode(errors="replace"))
    return [out.decode().strip() for out, _, _ in ends]


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], stdout=subprocess.PIPE, check=True,
                          timeout=30).stdout.decode().strip()


class TestDebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="package-test-", dir=BUILD)
        cls.addClassCleanup(shutil.rmtree, cls.out, True)
        # The version a build of this commit gets, and a later build's (a
        # local rebuild of the same commit names its own).
        git = ["git", "-c", "safe.directory=" + os.path.realpath(SOURCE), "-C", SOURCE]
        r = subprocess.run(git + ["log", "-1", "--format=%cd.%h", "--date=format-local:%Y%m%d.%H%M%S"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=dict(os.environ, TZ="UTC"))
        cls.v1 = "4.5.11+git" + r.stdout.decode().strip() if r.returncode == 0 else "4.5.11"
        cls.v2 = cls.v1 + ".1"
        cls.first, cls.second = made(package(os.path.join(cls.out, "first")),
                                     package(os.path.join(cls.out, "second"), cls.v2))

    def ok(self, r):
        self.assertEqual(r.returncode, 0, (r.args, r.stdout.decode(errors="replace"),
                                           r.stderr.decode(errors="replace")))
        return r.stdout.decode()

    def installed(self, root):
        return self.ok(root.run(["dpkg-query", "-W", "-f", "${Status} ${Version}", "tolva"]))

    def mode_of(self, root, path):
        return self.ok(root.run(["stat", "-c", "%a %U:%G", path])).strip()

    def test_install_login_upgrade_and_purge(self):
        self.assertEqual(field(self.first, "Version"), self.v1)
        self.assertEqual(subprocess.run(["dpkg", "--compare-versions", self.v2, "gt", self.v1]).returncode, 0)
        with DebRoot() as root:
            root.put("/tmp/first/" + os.path.basename(self.first), self.first)
            root.put("/tmp/second/" + os.path.basename(self.second), self.second)

            # Installed from its file, with the dependencies already on the system.
            self.ok(root.run(["apt-get", "install", "-y", "/tmp/first/" + os.path.basename(self.first)],
                             timeout=300))
            self.assertEqual(self.installed(root), "install ok installed " + self.v1)

            # Before the daemon is installed, a program says what is missing.
            r = root.run([BIN + "/tolva_http"], timeout=60)
            self.assertEqual(r.returncode, 64, r.stderr)
            self.assertRegex(r.stderr.decode(), r"^error\[[0-9a-f]+\]: Installation folder not found: no scanning "
                                                r"daemon at /opt/vemora/tolva/sbin/tolva_daemon or "
                                                r"/usr/sbin/tolva_daemon\n$")

            # A new root login finds the programs and their manual pages.
            out = self.ok(root.login("tolva_http --version && man tolva_http"))
            self.assertTrue(out.startswith("tolva_http (tolva) 4.5.11\npackage %s\n" % self.v1), out[:200])
            self.assertIn("tolva_http - TOLVA HTTP filter", out)
            self.assertIn("SETTINGS", out)

            # The set-user-id recipe: a group of its own, then the override
            # that dpkg keeps through upgrades.
            self.ok(root.run(["addgroup", "--system", "tolva"]))
            self.ok(root.run(["dpkg-statoverride", "--update", "--add", "root", "tolva", "4750",
                              BIN + "/tolva_http"]))
            self.assertEqual(self.mode_of(root, BIN + "/tolva_http"), "4750 root:tolva")

            # A later build upgrades it and keeps the override.
            r = root.run(["apt-get", "install", "-y", "/tmp/second/" + os.path.basename(self.second)], timeout=300)
            self.assertNotIn("is already the newest version", self.ok(r))
            self.assertEqual(self.installed(root), "install ok installed " + self.v2)
            self.assertEqual(self.mode_of(root, BIN + "/tolva_http"), "4750 root:tolva")
            self.assertEqual(self.ok(root.run([BIN + "/tolva_http", "--version"])),
                             "%s/tolva_http (tolva) 4.5.11\npackage %s\n" % (BIN, self.v2))

            # An agent runs once the daemon is there, and makes its cache.
            root.put(DAEMON, find_program("tolva_daemon"), mode=0o755)
            root.write(STANDIN + "/http.conf", HTTP)
            daemon = root.spawn([DAEMON, "--settings", STANDIN, "--ready", STANDIN + "/ready"])
            try:
                wait_for(lambda: root.exists(STANDIN + "/ready") or daemon.poll() is not None, 20, "the daemon")
                agent = root.spawn([BIN + "/tolva_http"])
                try:
                    wait_for(lambda: root.exists(CACHE) or agent.poll() is not None, 20, "the agent's cache directory")
                    self.assertIsNone(agent.poll(), agent.popen.stderr.read() if agent.poll() is not None else "")
                finally:
                    agent.terminate()
                    _, err = agent.communicate(timeout=20)
                self.assertEqual(agent.returncode, 0, err)
            finally:
                daemon.terminate()
                daemon.communicate(timeout=20)
            # The daemon goes as its own package would take it, socket and all.
            self.ok(root.run(["rm", "-f", DAEMON, "/var/opt/vemora/tolva/lib/tolva_daemon.sock"]))

            # Purged, nothing is left: neither the package's files nor what
            # the agent made. The recipe's override and group go the way
            # the admin made them.
            self.ok(root.run(["dpkg", "--purge", "tolva"], timeout=300))
            r = root.run(["dpkg-query", "-W", "-f", "${Status}", "tolva"])
            self.assertNotIn("installed", r.stdout.decode() + r.stderr.decode())
            self.ok(root.run(["dpkg-statoverride", "--remove", BIN + "/tolva_http"]))
            self.ok(root.run(["delgroup", "--system", "tolva"]))
            self.assertEqual(root.changes(ignore=BOOKKEEPING), [])


if __name__ == "__main__":
    unittest.main()
