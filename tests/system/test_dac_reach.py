"""The ways a file could reach a process past tolva_dac on fanotify, each
tried with real processes: an open from another mount namespace (as root, as
an unprivileged user in a user namespace of its own, and through a bind
mount that exists only there), mounts made after the agent started below an
include directory or over a mount point above it, an unmount that uncovers a
directory never seen, a tree moved in, a file renamed over the opened name
while its open waits for a worker, names that end in " (deleted)", and a
clean verdict that outlives the file's content or the daemon's signatures."""

import os
import unittest

from dac_agent import EICAR, DacSandbox, start_watching, waits_on_fanotify
from sandbox import wait_for

SETTINGS = {"num_thrd": "2", "ctl_incl": '"/tmp/data"', "ctl_excl": '"/tmp/data/skip"',
            "event_mask": '"open:close:exec"'}
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
EPERM_TEXT = b"Operation not permitted"


class Box(unittest.TestCase):
    settings = SETTINGS
    workers = 2
    files = {}   # written before the agent starts, so that no close of theirs is scanned
    before_start = ()   # shell commands run then too

    @classmethod
    def setUpClass(cls):
        cls.box = DacSandbox(cls.settings, fanotify=True)
        sb = cls.box.sb
        os.makedirs(sb.path("/tmp/data/skip"))
        os.chmod(sb.path("/tmp/data"), 0o755)
        sb.write("/tmp/data/eicar", EICAR + b"\n", mode=0o755)
        sb.write("/tmp/src/eicar", EICAR + b"\n", mode=0o755)
        sb.write("/tmp/src/clean", b"#!/bin/sh\necho ran\n", mode=0o755)
        for path, data in cls.files.items():
            sb.write(path, data)
        for cmd in cls.before_start:
            r = sb.run(["sh", "-c", cmd], timeout=30)
            assert r.returncode == 0, r.stderr
        cls.agent, cls.child = start_watching(cls.box, cls.workers)

    @classmethod
    def tearDownClass(cls):
        cls.box.close()

    def run_in(self, argv, **kw):
        return self.box.sb.run(argv, timeout=30, **kw)

    def assertDenied(self, r):
        self.assertEqual(r.stdout, b"", self.box.dump())
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(EPERM_TEXT, r.stderr)

    def hops_of(self, name):
        return [h for h in self.box.hops() if h["items"]["display"] == name]


class TestOtherNamespaces(Box):
    files = {"/tmp/data/user-%d" % i: b"clean %d\n" % i for i in range(4)}

    def test_opens_from_other_mount_namespaces_are_judged(self):
        cases = [
            ("root", ["unshare", "-m", "cat", "/tmp/data/eicar"]),
            ("an unprivileged user", NOBODY + ["unshare", "-r", "-m", "cat", "/tmp/data/eicar"]),
            ("a bind mount of its own", ["unshare", "-m", "sh", "-c",
                                         "mount --bind /tmp/data /mnt && exec cat /mnt/eicar"]),
            ("exec by an unprivileged user", NOBODY + ["unshare", "-r", "-m", "/tmp/data/eicar"]),
        ]
        for what, argv in cases:
            with self.subTest(what):
                self.assertDenied(self.run_in(argv))
        # The same user in our own namespace reads a clean file.
        self.box.sb.write("/tmp/data/clean", b"clean\n", mode=0o644)
        r = self.run_in(NOBODY + ["unshare", "-r", "-m", "cat", "/tmp/data/clean"])
        self.assertEqual((r.returncode, r.stdout), (0, b"clean\n"), r.stderr)

    def test_each_scan_names_the_file_system_user_of_the_opening_process(self):
        # Each row reads a file of its own (a clean verdict is remembered),
        # written before the start: the user the daemon is told is the
        # opener's file system user as this namespace sees it, not its real
        # user nor the one inside a user namespace of its own.
        rows = [("root", [], "0"),
                ("an unprivileged user", NOBODY, "65534"),
                ("root by its real id, nobody by its effective one",
                 ["setpriv", "--euid=65534", "--egid=65534", "--clear-groups"], "65534"),
                ("root of a user namespace of its own", NOBODY + ["unshare", "-r"], "65534")]
        for i, (what, prefix, user) in enumerate(rows):
            with self.subTest(what):
                name = "/tmp/data/user-%d" % i
                r = self.run_in(prefix + ["cat", name])
                self.assertEqual(r.returncode, 0, r.stderr)
                # The open's HOP (flags 32), beside that of the write's close.
                opens = lambda: [h["items"]["user"] for h in self.hops_of(name) if h["fields"]["flags"] == 32]
                wait_for(opens, 10, "the HOP of the open of %s" % name)
                self.assertEqual(opens(), [user], self.box.dump())


class TestLaterMounts(Box):
    # A tmpfs over a directory that holds an infected file already.
    before_start = ("mkdir /tmp/data/covered && cp /tmp/src/eicar /tmp/data/covered/e"
                    " && mount -t tmpfs none /tmp/data/covered",)

    def test_what_an_unmount_uncovers_is_watched(self):
        r = self.run_in(["umount", "/tmp/data/covered"])
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_for(lambda: self.run_in(["cat", "/tmp/data/covered/e"]).returncode != 0, 10, "the uncovered directory")
        self.assertDenied(self.run_in(["cat", "/tmp/data/covered/e"]))

    def test_a_tmpfs_and_a_bind_mount_made_below_an_include_directory_are_watched(self):
        sb = self.box.sb
        os.makedirs(sb.path("/tmp/elsewhere"))
        for point, mount in (("/tmp/data/tmpfs", ["mount", "-t", "tmpfs", "none"]),
                             ("/tmp/data/bound", ["mount", "--bind", "/tmp/elsewhere"])):
            with self.subTest(point):
                os.makedirs(sb.path(point))
                r = self.run_in(mount + [point])
                self.assertEqual(r.returncode, 0, r.stderr)
                r = self.run_in(["cp", "/tmp/src/eicar", point + "/e"])
                self.assertEqual(r.returncode, 0, r.stderr)
                # The agent learns of the mount from the mount table: in a
                # moment the copy can neither be read nor run.
                wait_for(lambda: self.run_in(["cat", point + "/e"]).returncode != 0, 10, "%s watched" % point)
                self.assertDenied(self.run_in(["cat", point + "/e"]))
                self.assertDenied(self.run_in([point + "/e"]))
                # A directory made on the new mount is watched too.
                r = self.run_in(["sh", "-c", "mkdir %s/sub && cp /tmp/src/eicar %s/sub/e" % (point, point)])
                self.assertEqual(r.returncode, 0, r.stderr)
                wait_for(lambda: self.run_in(["cat", point + "/sub/e"]).returncode != 0, 10, "%s/sub" % point)


    def test_a_mount_over_a_parent_of_the_include_directory_is_watched(self):
        # A mount made over a mount point (the sandbox's /tmp is one) that
        # brings an include directory of its own.
        r = self.run_in(["sh", "-c", "mkdir -p /tmp/up/data && cp /tmp/src/eicar /tmp/up/data/e"
                         " && mount --rbind /tmp/up /tmp"])
        self.assertEqual(r.returncode, 0, r.stderr)
        try:
            wait_for(lambda: self.run_in(["cat", "/tmp/data/e"]).returncode != 0, 10, "the new /tmp/data watched")
            self.assertDenied(self.run_in(["cat", "/tmp/data/e"]))
        finally:
            r = self.run_in(["umount", "-l", "/tmp"])
            self.assertEqual(r.returncode, 0, r.stderr)

    def test_a_tree_moved_in_is_watched(self):
        # A rename makes no directory below the include path: the tree that
        # arrives whole is walked and marked all the same.
        r = self.run_in(["sh", "-c", "mkdir -p /tmp/outside/tree/sub && cp /tmp/src/eicar /tmp/outside/tree/sub/e"
                         " && mv /tmp/outside/tree /tmp/data/tree"])
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_for(lambda: self.run_in(["cat", "/tmp/data/tree/sub/e"]).returncode != 0, 10, "the moved tree watched")
        self.assertDenied(self.run_in(["cat", "/tmp/data/tree/sub/e"]))


class TestTheFileItself(Box):
    settings = dict(SETTINGS, num_thrd="1")
    workers = 1
    files = {"/tmp/data/first": b"keeps the only worker busy\n", "/tmp/data/race": EICAR,
             "/tmp/data/cleanfile": b"clean\n"}

    def test_the_file_opened_is_scanned_not_what_its_name_leads_to_later(self):
        sb = self.box.sb
        eicar_ino = os.stat(sb.path("/tmp/data/race")).st_ino
        self.box.daemon.set_control({"delay_ms": "1500"})
        try:
            hops = len(self.box.hops())
            first = sb.spawn(["cat", "/tmp/data/first"])
            wait_for(lambda: len(self.box.hops()) > hops, 10, "the worker busy")
            cat = sb.spawn(["cat", "/tmp/data/race"])
            wait_for(lambda: waits_on_fanotify(cat.pid), 10, "the cat waiting for its verdict")
            r = self.run_in(["mv", "/tmp/data/cleanfile", "/tmp/data/race"])
            self.assertEqual(r.returncode, 0, r.stderr)
            out, err = cat.communicate(timeout=20)
            self.assertEqual((cat.returncode, out), (1, b""), self.box.dump())
            self.assertIn(EPERM_TEXT, err)
            self.assertEqual(first.communicate(timeout=20)[0], b"keeps the only worker busy\n")
        finally:
            self.box.daemon.set_control({})
        scanned = [h["extra"]["fd"]["ino"] for h in self.hops_of("/tmp/data/race")]
        self.assertEqual(scanned, [eicar_ino])

    def test_names_ending_in_deleted(self):
        sb = self.box.sb
        # A live file of that name beside an excluded directory is judged by
        # its own name.
        sb.write("/tmp/data/skip (deleted)", EICAR)
        self.assertDenied(self.run_in(["cat", "/tmp/data/skip (deleted)"]))
        sb.wait_syslog(r'name="/tmp/data/skip \(deleted\)", event="open", uid="0", action="rejected"')
        # A file that has no name left is shown by the name it had.
        sb.write("/tmp/data/gone", EICAR)
        r = self.run_in(["python3", "-c", "import os\nfd = os.open('/tmp/data/gone', os.O_PATH)\n"
                         "os.unlink('/tmp/data/gone')\nos.open('/proc/self/fd/%d' % fd, os.O_RDONLY)"])
        self.assertIn(b"PermissionError", r.stderr)
        sb.wait_syslog(r'name="/tmp/data/gone", event="open", uid="0", action="rejected"')
        self.assertEqual([h["items"]["display"] for h in self.box.hops() if h["fields"]["flags"] == 32 and
                          ("skip" in h["items"]["display"] or "gone" in h["items"]["display"])],
                         ["/tmp/data/skip (deleted)", "/tmp/data/gone"])

    def test_a_file_changed_after_a_clean_verdict_is_denied_at_its_next_open(self):
        sb = self.box.sb
        sb.write("/tmp/data/changes", b"clean for now\n")
        for _ in range(2):
            r = self.run_in(["cat", "/tmp/data/changes"])
            self.assertEqual((r.returncode, r.stdout), (0, b"clean for now\n"), r.stderr)
        r = self.run_in(["sh", "-c", 'printf "%s" "$0" > /tmp/data/changes', EICAR.decode()])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertDenied(self.run_in(["cat", "/tmp/data/changes"]))


class TestRememberedVerdicts(Box):
    files = {"/tmp/data/other": b"another clean file\n"}

    def opens_of(self, name):
        return len([h for h in self.hops_of(name) if h["fields"]["flags"] == 32])

    def cat(self, path, want=b"clean\n"):
        r = self.run_in(["cat", path])
        self.assertEqual((r.returncode, r.stdout), (0, want), r.stderr)

    def test_a_clean_verdict_holds_until_the_file_or_the_daemons_number_changes(self):
        sb = self.box.sb
        sb.write("/tmp/data/kept", b"clean\n")
        # Scanned clean as it was written: its opens pass unasked.
        wait_for(lambda: self.hops_of("/tmp/data/kept"), 10, "the scan of the written file: %s" % self.box.dump())
        for _ in range(3):
            self.cat("/tmp/data/kept")
        self.assertEqual(self.opens_of("/tmp/data/kept"), 0, self.box.dump())
        # New signatures: the first answer that carries their number drops
        # every verdict remembered under the old one.
        self.box.daemon.set_control({"istag": "7"})
        self.cat("/tmp/data/other", b"another clean file\n")
        for _ in range(3):
            self.cat("/tmp/data/kept")
        self.assertEqual(self.opens_of("/tmp/data/kept"), 1)
        # Written to (the kernel forgets the verdict): scanned at its next open.
        r = self.run_in(["sh", "-c", "echo more >> /tmp/data/kept"])
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_for(lambda: len(self.hops_of("/tmp/data/kept")) == 3, 10, "the scan at the close")
        r = self.run_in(["sh", "-c", 'printf "%s" "$0" > /tmp/data/kept', EICAR.decode()])
        self.assertDenied(self.run_in(["cat", "/tmp/data/kept"]))


if __name__ == "__main__":
    unittest.main()
