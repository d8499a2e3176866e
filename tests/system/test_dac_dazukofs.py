"""tolva_dac on DazukoFS, with pseudo-terminals in place of the devices: the
slave of one pair is bound at /dev/dazukofs.ctrl (so the agent sees a
character device and chooses DazukoFS), the slave of another at the group's
event device, and /dev/null serves as the ignore device. The test writes the
group listing and the events on the masters and reads the agent's requests
and answers there. The descriptors an event names are files the agent
inherited at known numbers, standing in for those DazukoFS would open in it.

What only the kernel module can show is left out: its real listing, the
descriptors it opens in the reader, the ignore device's effect and the
blocking of the accessing process."""

import fcntl
import os
import select
import signal
import struct
import sys
import tty
import unittest

from dac_agent import AGENT, EICAR, DacSandbox, children, fd_links, settings_text
from sandbox import wait_for

TIOCGPTN, TIOCSPTLCK = 0x80045430, 0x40045431
GROUP_ID = 3
LISTING = b"1:other\n%d:tolva_dac\n" % GROUP_ID
FIRST_FD = 20

LAUNCHER = """
import os, sys
agent, paths = sys.argv[1], sys.argv[2:]
for n, p in enumerate(paths):
    fd = os.open(p, os.O_RDONLY)
    os.dup2(fd, %d + n)
    os.close(fd)
os.execv(agent, [agent])
""" % FIRST_FD


class Pty:
    """A pseudo-terminal of the sandbox in raw mode, its slave bound at path."""

    def __init__(self, box, path):
        sb = box.sb
        self.master = os.open(sb.path("/dev/pts/ptmx"), os.O_RDWR | os.O_NOCTTY)
        fcntl.ioctl(self.master, TIOCSPTLCK, struct.pack("i", 0))
        n = struct.unpack("i", fcntl.ioctl(self.master, TIOCGPTN, b"\0" * 4))[0]
        # Held open for the test, so that the terminal and its settings stay.
        self.slave = os.open(sb.path("/dev/pts/%d" % n), os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.slave)
        sb.call(_bind, "/dev/pts/%d" % n, path)

    def write(self, data):
        os.write(self.master, data)

    def read(self, timeout=15):
        r, _, _ = select.select([self.master], [], [], timeout)
        if not r:
            raise AssertionError("nothing came from the agent within %ss" % timeout)
        return os.read(self.master, 4096)

    def close(self):
        os.close(self.slave)
        os.close(self.master)


def _bind(src, dst):
    import sandbox
    sandbox._bind_file(src, dst)


def ns_pid(host_pid):
    """The pid of a sandbox process as the sandbox sees it."""
    with open("/proc/%d/status" % host_pid) as f:
        for line in f:
            if line.startswith("NSpid:"):
                return int(line.split()[-1])
    raise AssertionError("no NSpid")


class DazukofsCase(unittest.TestCase):
    def setUp(self):
        # The delivered program: it chooses DazukoFS by its control device.
        self.box = DacSandbox({"num_thrd": "1", "ctl_excl": '"/tmp/data/skip"'}, fanotify=True)
        self.addCleanup(self.box.close)
        if not self.box.sb.exists("/dev/pts/ptmx"):
            self.skipTest("no private pseudo-terminals in this sandbox")
        self.ctrl = Pty(self.box, "/dev/dazukofs.ctrl")
        self.addCleanup(self.ctrl.close)
        self.events = Pty(self.box, "/dev/dazukofs.%d" % GROUP_ID)
        self.addCleanup(self.events.close)
        self.box.sb.call(_bind, "/dev/null", "/dev/dazukofs.ign")
        # The listing waits in the control device's input for the agent's read.
        self.ctrl.write(LISTING)

    def start(self, paths):
        sb = self.box.sb
        self.box.out = open(sb.path("/run/sandbox/agent.out"), "ab")
        agent = sb.spawn([sys.executable, "-c", LAUNCHER, AGENT] + paths, stdout=self.box.out,
                         stderr=self.box.out)
        self.assertEqual(self.ctrl.read(), b"addtrack=tolva_dac", self.box.dump())
        return agent

    def event(self, number, fd, pid):
        self.events.write(b"id=%d\nfd=%d\npid=%d\n" % (number, fd, pid))
        return self.events.read().decode()


class TestDazukofs(DazukofsCase):
    def test_events_are_decided_by_directory_user_and_verdict(self):
        sb = self.box.sb
        long_dir = "/tmp/data" + "/" + "l" * 250 + "/" + "o" * 250 + "/" + "n" * 250 + "/" + "g" * 250
        files = [("/tmp/data/eicar", EICAR), ("/tmp/data/clean", b"fine\n"), ("/tmp/data/empty", b""),
                 ("/tmp/data/skip/eicar", EICAR), ("/tmp/other/eicar", EICAR), ("/tmp/data2/eicar", EICAR),
                 (long_dir + "/eicar", EICAR), ("/tmp/data/eicar2", EICAR)]
        for path, data in files:
            sb.write(path, data)
        paths = [p for p, _ in files] + ["/tmp/data", "/tmp/data/clean"]
        sleeper = sb.spawn(["setpriv", "--reuid=4321", "--regid=4321", "--clear-groups", "sleep", "60"])
        user_pid = ns_pid(sleeper.pid)
        agent = self.start(paths)

        # (index into paths, pid, answer)
        cases = [
            (0, user_pid, "r=1"),
            (1, user_pid, "r=0"),
            (2, user_pid, "r=0"),         # empty: not scanned
            (3, user_pid, "r=0"),         # excluded
            (4, user_pid, "r=0"),         # in no included directory
            (5, user_pid, "r=0"),         # /tmp/data2 does not lie in /tmp/data
            (6, user_pid, "r=1"),         # a name longer than the first buffer
            (7, 99999999, "r=1"),         # the accessing user cannot be found
            (8, user_pid, "r=0"),         # a directory
        ]
        for number, (index, pid, answer) in enumerate(cases, 1):
            with self.subTest(path=paths[index]):
                self.assertEqual(self.event(number, FIRST_FD + index, pid), "id=%d %s" % (number, answer),
                                 self.box.dump())

        hops = [r for r in self.box.daemon.wait_requests(4) if r["command"] == "HOP"]
        self.assertEqual([r["items"]["display"] for r in hops], ["/tmp/data/eicar", "/tmp/data/clean",
                                                                 long_dir + "/eicar"])
        for r in hops:
            self.assertEqual((r["fields"]["flags"], r["items"]["user"], r["fields"]["pid"]), (32, "4321", user_pid))
            self.assertEqual(r["fields"]["path_offset"], 0)
            self.assertEqual(r["violations"], [])
        self.assertEqual(hops[0]["extra"]["fd"]["ino"], os.stat(sb.path("/tmp/data/eicar")).st_ino)
        sb.wait_syslog(r"Cannot get filesystem access user ID for pid 99999999: ")
        sb.wait_syslog(r'name="/tmp/data/eicar", event="open", uid="4321", action="rejected"')

        # A malformed event ends the worker, which removes the group (it was
        # the process's only registration) and registers again.
        self.events.write(b"id=99\nfd=3\n")
        self.assertEqual(self.ctrl.read(), b"del=tolva_dac")
        sb.wait_syslog(r"Invalid file format for dazukofs\.\?")
        self.assertEqual(self.ctrl.read(), b"addtrack=tolva_dac")
        self.ctrl.write(LISTING)
        self.assertEqual(self.event(100, FIRST_FD + 9, user_pid), "id=100 r=0")
        agent.signal(signal.SIGTERM)
        self.assertEqual(agent.wait(15), 0)
        sleeper.kill()

    def test_a_worker_that_ends_leaves_the_group_to_the_others(self):
        self.box.daemon.write_settings("dac", settings_text({"num_thrd": "2"}))
        sb = self.box.sb
        self.box.out = open(sb.path("/run/sandbox/agent.out"), "ab")
        agent = sb.spawn([sys.executable, "-c", LAUNCHER, AGENT], stdout=self.box.out, stderr=self.box.out)
        child = wait_for(lambda: children(agent.pid), 10, "the child")[0]
        readers = lambda: sum(link == "/dev/dazukofs.%d" % GROUP_ID for link in fd_links(child))
        # One listing per registration, the second once the first was read.
        wait_for(lambda: readers() == 1, 10, "the first registration")
        self.ctrl.write(LISTING)
        wait_for(lambda: readers() == 2, 10, "the second registration")
        # Both asked for the group.
        said = b""
        while len(said) < 2 * len(b"addtrack=tolva_dac"):
            said += self.ctrl.read()
        self.assertEqual(said, b"addtrack=tolva_dac" * 2)
        # One worker ends: the group stays; that worker registers again.
        self.events.write(b"id=1\nfd=3\n")
        self.box.sb.wait_syslog(r"Invalid file format for dazukofs\.\?")
        self.assertEqual(self.ctrl.read(), b"addtrack=tolva_dac")
        self.ctrl.write(LISTING)
        wait_for(lambda: readers() == 2, 10, "the registration made again")
        # At the stop the last registration removes the group, once.
        agent.signal(signal.SIGTERM)
        self.assertEqual(agent.wait(15), 0, self.box.dump())
        self.assertEqual(self.ctrl.read(), b"del=tolva_dac")
        self.assertEqual(select.select([self.ctrl.master], [], [], 0.2)[0], [])

    def test_without_open_in_the_mask_every_event_passes_and_sigterm_unregisters(self):
        # A section without the syslog keys: no syslog.
        self.box.daemon.write_settings("dac", "num_proc = 1\nnum_thrd = 1\nctl_incl = \"/tmp/data\"\n"
                                              "event_mask = \"close:exec\"\n")
        self.box.sb.write("/tmp/data/eicar", EICAR)
        agent = self.start(["/tmp/data/eicar"])
        self.assertEqual(self.event(7, FIRST_FD, 1), "id=7 r=0")
        # The worker now waits in its read of the event device.
        agent.signal(signal.SIGTERM)
        self.assertEqual(self.ctrl.read(), b"del=tolva_dac")
        self.assertEqual(agent.wait(15), 0)
        self.assertEqual([r for r in self.box.daemon.requests() if r["command"] == "HOP"], [])


if __name__ == "__main__":
    unittest.main()
