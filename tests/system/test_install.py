"""The install step as an admin uses it: `cmake --install` of the build with
DESTDIR puts every program, the message catalogue, the package
identification file, the settings reference and the manual pages into the
/opt layout under a scratch root, and nothing of the stand-ins; the
installed tree, copied into a sandbox beside the stand-in daemon, runs:
tolva_cli scans from there and finds the product through the layout. An
agent made set-user-id root for one group runs for that group's members
alone, takes a port below 1024 and then keeps no way back to root."""

import grp
import os
import shutil
import subprocess
import tempfile
import unittest

from agentbox import section_text, serving
from http_agent import BASE_SETTINGS as HTTP, children
from sandbox import OPT_BIN, Sandbox, wait_for

BUILD = os.environ["TOLVA_BUILD_DIR"]
OPT = "opt/vemora/tolva"
ETC = "etc/opt/vemora/tolva"
PROGRAMS = ["tolva_cli", "tolva_quar", "tolva_http", "tolva_icap", "tolva_pop3", "tolva_imap", "tolva_smtp",
            "tolva_ftp", "tolva_smfi", "tolva_zmfi", "tolva_cgp", "tolva_gwia", "tolva_mda", "tolva_pipe",
            "tolva_dac", "tolva_wwwi", "tolva_mird", "tolva_inst"]
USER_COMMANDS = ("tolva_cli", "tolva_quar")
EICAR = ("X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*").encode()


class TestInstall(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="install-test-", dir=BUILD)
        env = dict(os.environ, DESTDIR=cls.root)
        subprocess.run(["cmake", "--install", BUILD], env=env, check=True, stdout=subprocess.DEVNULL,
                       timeout=300)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def at(self, path):
        return os.path.join(self.root, path)

    def test_every_program_lands_in_the_layout_with_its_catalogue_and_pages(self):
        for p in PROGRAMS:
            with self.subTest(program=p):
                path = self.at(OPT + "/bin/" + p)
                self.assertTrue(os.path.isfile(path) and os.access(path, os.X_OK), path)
                section = "1" if p in USER_COMMANDS else "8"
                with open(self.at("%s/share/man/man%s/%s.%s" % (OPT, section, p, section))) as f:
                    page = f.read()
                self.assertIn(".SH NAME\n%s \\-" % p, page)
        # Nothing but the programs: the daemon and the other stand-ins are
        # the platform's, never the product's.
        self.assertEqual(sorted(os.listdir(self.at(OPT + "/bin"))), sorted(PROGRAMS))
        self.assertEqual(os.listdir(self.at(OPT + "/sbin")), [])
        for d in (OPT + "/lib/gui", ETC + "/scripts", "var/opt/vemora/tolva/lib", "var/opt/vemora/tolva/cache"):
            self.assertTrue(os.path.isdir(self.at(d)), d)
        # No program writes logs of its own: nothing of the product under /var/log.
        self.assertFalse(os.path.exists(self.at("var/log")))
        with open(self.at(ETC + "/info/pkgid")) as f:
            self.assertEqual(f.read(), "TOLVA 4.5.11\n")
        mo = self.at(OPT + "/locale/en/LC_MESSAGES/tolva.mo")
        po = subprocess.run(["msgunfmt", mo], stdout=subprocess.PIPE, check=True, timeout=30).stdout.decode()
        self.assertIn('msgid "IDBA_DAEMON_NOT_RUN"\nmsgstr "Daemon is not running"\n', po)
        with open(self.at(OPT + "/share/doc/settings.md")) as f:
            reference = f.read()
        self.assertIn("| `scan_obj_max_size` | number | `0` |", reference)
        self.assertNotIn("(no description)", reference)

    def test_the_installed_tolva_cli_scans_against_the_daemon(self):
        # The sandbox's layout starts empty (no programs, no edition file):
        # everything comes from the installed tree.
        with Sandbox(programs=[], edition=None) as sb:
            for tree in (OPT, ETC):
                r = sb.run(["cp", "-a", self.at(tree) + "/.", "/" + tree + "/"], timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
            sb.write("/tmp/scan/clean.txt", b"clean text\n")
            sb.write("/tmp/scan/eicar.com", EICAR)
            sb.start_daemon(settings={"cli": 'syslog_facility = "none"\n'})
            cli = "/" + OPT + "/bin/tolva_cli"
            r = sb.run([cli, "/tmp/scan/clean.txt"], timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            r = sb.run([cli, "/tmp/scan/eicar.com"], timeout=30)
            self.assertEqual(r.returncode, 3, r.stderr)
            self.assertEqual([q["command"] for q in sb.daemon.requests()], ["GSET", "HOP", "GSET", "HOP"])


def ids(pid):
    """The real, effective, saved and file-system user and group ids of a
    process, as /proc gives them."""
    with open("/proc/%d/status" % pid) as f:
        lines = dict(l.split(":", 1) for l in f if l.startswith(("Uid:", "Gid:")))
    return tuple(tuple(int(x) for x in lines[k].split()) for k in ("Uid", "Gid"))


class TestUnprivileged(unittest.TestCase):
    def assert_serves_as(self, sb, argv, port, uid, gid):
        """The agent listens on port, its supervisor and workers with these
        real, effective, saved and file-system ids, and SIGTERM ends it."""
        with serving(sb, argv, port, env={"ASAN_OPTIONS": "detect_leaks=0"}) as agent:
            pid = agent["process"].pid
            workers = wait_for(lambda: children(pid), 15, "the agent's workers")
            for p in [pid] + workers:
                self.assertEqual(ids(p), ((uid,) * 4, (gid,) * 4), p)
        self.assertEqual(agent["status"], 0, agent["stderr"])

    def test_a_set_user_id_agent_serves_its_group_and_drops_root_for_good(self):
        group = grp.getgrnam("mail").gr_gid
        nobody = 65534
        with Sandbox(programs=[]) as sb:
            agent = OPT_BIN + "/tolva_http"
            built = os.path.join(BUILD, "agents/tolva_http/tolva_http")
            r = sb.run(["install", "-o", "root", "-g", str(group), "-m", "04750", built, agent], timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            sb.start_daemon(settings={"http": section_text(HTTP, {"listen_port": "80",
                                                                 "syslog_facility": '"none"'})})
            # Started through a shell, so that the exec is checked with the
            # user's own rights alone (setpriv may keep root's for its exec).
            def as_user(gid):
                return ["setpriv", "--reuid=%d" % nobody, "--regid=%d" % gid, "--clear-groups",
                        "sh", "-c", "exec " + agent]

            r = sb.run(as_user(nobody), timeout=30)
            self.assertEqual(r.returncode, 126, r.stderr)
            self.assertIn(b"Permission denied", r.stderr)

            self.assert_serves_as(sb, as_user(group), 80, nobody, group)

    def test_each_way_of_starting_keeps_its_ids(self):
        # Started by root the agent stays root (its real ids are root's);
        # started as a user of its own (a service manager's User=) it runs
        # as that user throughout, a port below 1024 with the one
        # capability that allows it (AmbientCapabilities=).
        nobody = 65534
        own = ["setpriv", "--reuid=%d" % nobody, "--regid=%d" % nobody, "--clear-groups"]
        bind = ["--inh-caps=+net_bind_service", "--ambient-caps=+net_bind_service"]
        cases = [
            # how it is started, port, the ids of supervisor and workers
            ([], 80, 0),
            (own, 3128, nobody),
            (own + bind, 80, nobody),
        ]
        for prefix, port, uid in cases:
            with self.subTest(prefix=prefix, port=port), Sandbox(programs=["tolva_http"]) as sb:
                # The blocked-URL cache's directory, made for the agent's user.
                r = sb.run(["install", "-d", "-o", str(uid), "-g", str(uid), "-m", "0700",
                            "/var/opt/vemora/tolva/cache/http"])
                self.assertEqual(r.returncode, 0, r.stderr)
                sb.start_daemon(settings={"http": section_text(HTTP, {"listen_port": str(port),
                                                                     "cache_url_blocked_size": "10"})})
                self.assert_serves_as(sb, prefix + [OPT_BIN + "/tolva_http"], port, uid, uid)
                # The cache's directory served it: no warning about it.
                self.assertFalse([l for l in sb.syslog() if "tolva_http.lub" in l["msg"]], sb.dump())


if __name__ == "__main__":
    unittest.main()
