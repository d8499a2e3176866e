"""tolva_dac on fanotify decides by where a file lies in the agent's own
view, never by the name the opener gives it: a watched directory bound over
an excluded one (or over /proc/sys and /sys/kernel with sysexclude), in the
agent's namespace or in another one, as root or as an unprivileged user in a
user namespace of its own, stays judged; so does a tree deeper than
PATH_MAX, made before the start or after it, and what a mount made in
another mount namespace below an include directory holds. A clean verdict is
remembered only on file systems where every change is a write the kernel
sees on the file: on an overlay whose lower file changes below it every open
is judged, and one rejected at its close after a write through a mapping is
no longer passed on its old verdict. A directory that cannot carry a mark is
logged by name. Each row has its control: the same file denied by its plain
path."""

import os
import subprocess
import unittest

from dac_agent import EICAR
from sandbox import wait_for
from test_dac_reach import NOBODY, SETTINGS, Box

# The opener, as root in the agent's namespace, as root in a mount
# namespace of its own, and as nobody in a user namespace of its own.
OPENERS = [("root", []), ("root in another mount namespace", ["unshare", "-m"]),
           ("nobody in a user namespace", NOBODY + ["unshare", "-Urm"])]


def bind_and_cat(source, target, path):
    """A shell command: bind source over target, cat path, undo the bind
    (it may be the agent's own namespace) and exit with cat's status."""
    return ("mount --bind {s} {t} || exit 99; cat {p}; rc=$?; umount {t}; exit $rc"
            .format(s=source, t=target, p=path))


class TestExclusionsByPlace(Box):
    settings = dict(SETTINGS, sysexclude="yes")
    before_start = ("mkdir -p /tmp/data/w && cp /tmp/src/eicar /tmp/data/w/eicar && chmod -R a+rX /tmp/data /tmp/src",
                    "echo clean > /tmp/data/skip/own && chmod a+r /tmp/data/skip/own")

    def test_a_watched_directory_bound_over_an_excluded_one_stays_judged(self):
        for target in ("/tmp/data/skip", "/proc/sys", "/sys/kernel"):
            for who, prefix in OPENERS:
                with self.subTest(target=target, who=who):
                    r = self.run_in(prefix + ["sh", "-c", bind_and_cat("/tmp/data/w", target, target + "/eicar")])
                    self.assertNotEqual(r.returncode, 99, r.stderr)
                    self.assertDenied(r)
                    # The control: the same file by its plain path.
                    self.assertDenied(self.run_in(prefix + ["cat", "/tmp/data/w/eicar"]))
        # What the excluded directory itself holds is never sent.
        r = self.run_in(["cat", "/tmp/data/skip/own"])
        self.assertEqual((r.returncode, r.stdout), (0, b"clean\n"), r.stderr)
        self.assertEqual(self.hops_of("/tmp/data/skip/own"), [])


# Makes (or opens) a tree of levels directories of 200-character names below
# top, a step at a time by descriptors (no single name of it fits PATH_MAX);
# makes an infected and a clean file at its bottom, or opens the files named
# and prints "name errno" for each.
DEEP = """
import os, sys
EICAR = %r
mode, top, levels, names = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
for i in range(levels):
    if mode == "make":
        os.mkdir("d" * 200, 0o755, dir_fd=fd)
    below = os.open("d" * 200, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = below
if mode == "make":
    for name, data in (("eicar", EICAR), ("clean", b"clean\\n")):
        f = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=fd)
        os.write(f, data)
        os.close(f)
for name in names:
    try:
        os.close(os.open(name, os.O_RDONLY, dir_fd=fd))
        print(name, 0)
    except OSError as e:
        print(name, e.errno)
""" % EICAR
LEVELS = "25"   # 25 names of 201 bytes: past PATH_MAX (4096) from the 21st on


class TestDeepTrees(Box):
    files = {"/tmp/deep.py": DEEP}
    before_start = ("mkdir /tmp/data/before && python3 /tmp/deep.py make /tmp/data/before " + LEVELS,
                    "cp /tmp/src/eicar /tmp/data/before/eicar && chmod -R a+rX /tmp/data")

    def opens(self, prefix, top, *names):
        r = self.run_in(prefix + ["python3", "/tmp/deep.py", "open", top, LEVELS] + list(names))
        self.assertEqual(r.returncode, 0, r.stderr)
        return dict(l.split() for l in r.stdout.decode().splitlines())

    def test_a_tree_deeper_than_path_max_is_judged_made_before_or_after_the_start(self):
        r = self.run_in(["sh", "-c", "mkdir /tmp/data/after && python3 /tmp/deep.py make /tmp/data/after "
                         + LEVELS + " && chmod -R a+rX /tmp/data/after"])
        self.assertEqual(r.returncode, 0, r.stderr)
        for top in ("/tmp/data/before", "/tmp/data/after"):
            for who, prefix in (("root", []), ("nobody", NOBODY), ("nobody in a user namespace",
                                                                   NOBODY + ["unshare", "-Urm"])):
                with self.subTest(top=top, who=who):
                    # The tree made after the start is marked as the agent
                    # hears of each directory: in a moment.
                    wait_for(lambda: self.opens(prefix, top, "eicar")["eicar"] != "0", 10, "%s watched" % top)
                    self.assertEqual(self.opens(prefix, top, "eicar", "clean"), {"eicar": "1", "clean": "0"})
        # The control: the same file at the top of the tree.
        self.assertDenied(self.run_in(NOBODY + ["cat", "/tmp/data/before/eicar"]))
        self.assertFalse([l for l in self.box.sb.syslog() if "Cannot watch" in l["msg"]], self.box.dump())


class TestUnmarkable(Box):
    # The kernel takes no permission mark on a proc file system.
    before_start = ("mkdir /tmp/data/p && mount -t proc proc /tmp/data/p",)

    def test_a_directory_that_cannot_carry_a_mark_is_logged_by_name(self):
        r = self.run_in(["sh", "-c", "mkdir /tmp/data/q && mount -t proc proc /tmp/data/q"])
        self.assertEqual(r.returncode, 0, r.stderr)
        for point in ("/tmp/data/p", "/tmp/data/q"):
            with self.subTest(point=point):
                self.box.sb.wait_syslog(r"Cannot watch directory %s: Invalid argument; its files are opened unjudged"
                                        % point)
        # The rest of the tree is watched all the same.
        self.assertDenied(self.run_in(NOBODY + ["cat", "/tmp/data/eicar"]))


# A shell in a namespace of its own: runs each line it reads and answers
# with its exit status, so that a test tries an open there until the agent
# has caught up with what the namespace mounted.
NS_SHELL = 'while read -r cmd; do sh -c "$cmd" > /dev/null 2>&1; echo $?; done'


class NamespaceShell:
    def __init__(self, box, argv):
        self.p = box.sb.spawn(argv + ["sh", "-c", NS_SHELL], stdin=subprocess.PIPE)

    def run(self, cmd):
        self.p.popen.stdin.write(cmd.encode() + b"\n")
        self.p.popen.stdin.flush()
        return int(self.p.popen.stdout.readline())

    def close(self):
        self.p.popen.stdin.close()
        self.p.popen.wait(10)


class TestMountsOfOtherNamespaces(Box):
    # Mount points and bind sources made before the start; what is mounted
    # there is mounted in a namespace the agent has never been in.
    before_start = ("mkdir /tmp/data/m0 /tmp/data/m1 /tmp/data/m2 /tmp/data/m3 /tmp/data/skip/m"
                    " && for i in 0 1 2 3; do mkdir /tmp/bound$i && cp /tmp/src/eicar /tmp/bound$i/e; done"
                    " && chmod -R a+rX /tmp && chmod 1777 /tmp/bound0 /tmp/bound1 /tmp/bound2 /tmp/bound3",)

    def test_a_tmpfs_or_a_bind_mounted_below_an_include_directory_in_another_namespace_is_judged(self):
        kinds = [("a tmpfs", "mount -t tmpfs none {p} && cp /tmp/src/eicar {p}/e"),
                 ("a bind mount", "mount --bind /tmp/bound{i} {p}")]
        whos = [("root", ["unshare", "-m"]), ("nobody in a user namespace", NOBODY + ["unshare", "-Urm"])]
        i = 0
        for kind, mount in kinds:
            for who, prefix in whos:
                with self.subTest(kind=kind, who=who):
                    point = "/tmp/data/m%d" % i
                    sh = NamespaceShell(self.box, prefix)
                    try:
                        self.assertEqual(sh.run(mount.format(p=point, i=i)), 0)
                        # Judged once the agent has found the namespace and
                        # its mount: in a moment.
                        wait_for(lambda: sh.run("cat %s/e" % point) != 0, 10, "%s in %s" % (point, who))
                        # A directory made there later is watched too.
                        self.assertEqual(sh.run("mkdir {p}/sub && cp /tmp/src/eicar {p}/sub/e".format(p=point)), 0)
                        wait_for(lambda: sh.run("cat %s/sub/e" % point) != 0, 10, "%s/sub" % point)
                        # The control: the infected file of the include
                        # tree, from the same namespace.
                        self.assertNotEqual(sh.run("cat /tmp/data/eicar"), 0)
                    finally:
                        sh.close()
                i += 1
        # A mount over an excluded directory in another namespace is no
        # place the agent watches.
        sh = NamespaceShell(self.box, ["unshare", "-m"])
        try:
            self.assertEqual(sh.run("mount -t tmpfs none /tmp/data/skip/m && echo clean > /tmp/data/skip/m/c"), 0)
            self.assertEqual(sh.run("cat /tmp/data/skip/m/c"), 0)
        finally:
            sh.close()


class TestOverlay(Box):
    files = {"/tmp/data/plain": b"clean on a tmpfs\n"}
    # An overlay whose lower directory lies outside the include trees: a
    # change made there is no write the kernel sees on the overlay's file.
    # (Modes are set before the mount: a chmod through the overlay would
    # copy the file up.)
    before_start = ("mkdir /tmp/low /tmp/up /tmp/work /tmp/data/ov && echo clean > /tmp/low/f"
                    " && chmod -R a+rX /tmp/low /tmp/data"
                    " && mount -t overlay overlay -o lowerdir=/tmp/low,upperdir=/tmp/up,workdir=/tmp/work /tmp/data/ov",)

    def test_no_verdict_is_remembered_on_an_overlay_and_a_change_below_it_is_judged(self):
        for who, prefix in (("root", []), ("nobody in a user namespace", NOBODY + ["unshare", "-Urm"])):
            with self.subTest(who=who):
                r = self.run_in(["cp", "/tmp/src/clean", "/tmp/low/f"])
                self.assertEqual(r.returncode, 0, r.stderr)
                before = len([h for h in self.hops_of("/tmp/data/ov/f") if h["fields"]["flags"] == 32])
                for _ in range(2):
                    r = self.run_in(prefix + ["cat", "/tmp/data/ov/f"])
                    self.assertEqual((r.returncode, r.stdout), (0, b"#!/bin/sh\necho ran\n"), r.stderr)
                # Each open was judged: nothing is remembered there.
                opens = [h for h in self.hops_of("/tmp/data/ov/f") if h["fields"]["flags"] == 32]
                self.assertEqual(len(opens) - before, 2, self.box.dump())
                r = self.run_in(["cp", "/tmp/src/eicar", "/tmp/low/f"])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertDenied(self.run_in(prefix + ["cat", "/tmp/data/ov/f"]))
        # The control: on the include tree's own file system (a tmpfs) a
        # clean verdict is remembered, and the infected file is denied.
        for _ in range(2):
            r = self.run_in(["cat", "/tmp/data/plain"])
            self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len([h for h in self.hops_of("/tmp/data/plain") if h["fields"]["flags"] == 32]), 1)
        self.assertDenied(self.run_in(["cat", "/tmp/data/eicar"]))


# Writes EICAR into a file through a shared writable mapping: the kernel
# sees no write to the file, only its close after writing.
MAPPER = """
import mmap, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
m = mmap.mmap(fd, 0)
m[:] = %r
m.close()
os.close(fd)
""" % EICAR


class TestChangedWhileScanned(Box):
    settings = dict(SETTINGS, num_thrd="1")
    workers = 1
    # A second name outside the include trees: a write through it opens
    # nothing the agent watches.
    files = {"/tmp/data/during": b"clean while it is scanned\n", "/tmp/data/mapped": b"m" * len(EICAR),
             "/tmp/mapper.py": MAPPER}
    before_start = ("mkdir -p /tmp/outside && ln /tmp/data/during /tmp/outside/during",)

    def test_a_file_changed_while_it_is_scanned_is_not_remembered_clean(self):
        box = self.box
        box.daemon.set_control({"delay_ms": "1000"})
        try:
            cat = box.sb.spawn(["cat", "/tmp/data/during"])
            wait_for(lambda: self.hops_of("/tmp/data/during"), 10, "the scan under way")
            # The daemon has read the clean content; the file changes before
            # its verdict is in.
            box.sb.write("/tmp/outside/during", EICAR)
            cat.communicate(timeout=20)
        finally:
            box.daemon.set_control({})
        # Judged again at its next open, not passed on the verdict of what
        # it held before.
        self.assertDenied(self.run_in(["cat", "/tmp/data/during"]))
        self.assertEqual(len(self.hops_of("/tmp/data/during")), 2)

    def test_a_file_rejected_at_its_close_after_a_write_through_a_mapping_is_denied_at_its_next_open(self):
        for _ in range(2):
            r = self.run_in(["cat", "/tmp/data/mapped"])
            self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(self.hops_of("/tmp/data/mapped")), 1)     # remembered clean
        r = self.run_in(["python3", "/tmp/mapper.py", "/tmp/data/mapped"])
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_for(lambda: [h for h in self.hops_of("/tmp/data/mapped") if h["fields"]["flags"] == 64], 10,
                 "the scan at the close")
        self.assertDenied(self.run_in(["cat", "/tmp/data/mapped"]))


if __name__ == "__main__":
    unittest.main()
