"""tolva_dac as delivered, on the kernel's fanotify, with real processes doing
the accesses: an infected file cannot be read, copied, run or written to
(EPERM in the accessing process), only renamed or removed, while a clean
one opens and runs; a file written and
closed is scanned at its close; what lies outside the include paths or
inside an exclude path never reaches the daemon; many processes opening at
once are all answered with the agent's descriptors flat; a flood of written
files under a low descriptor limit denies no open; no process stays
blocked when the agent is stopped or killed while accesses wait; and a
daemon that never answers neither leaves an access waiting past
timeout_scan nor holds the stop."""

import os
import resource
import signal
import subprocess
import unittest

from dac_agent import EICAR, DacSandbox, children, fd_links, start_watching, waits_on_fanotify
from sandbox import wait_for

# Run inside the sandbox: open (or exec) each path, print "path errno".
PROBE = """
import errno, os, sys
mode, paths = sys.argv[1], sys.argv[2:]
for p in paths:
    try:
        if mode == "exec":
            pid = os.fork()
            if pid == 0:
                try:
                    os.execv(p, [p])
                except OSError as e:
                    os._exit(100 + e.errno)
            st = os.waitpid(pid, 0)[1]
            code = os.waitstatus_to_exitcode(st)
            print(p, code - 100 if code >= 100 else 0)
            continue
        os.close(os.open(p, os.O_RDONLY))
        print(p, 0)
    except OSError as e:
        print(p, e.errno)
"""

# Opens the files prefix0 to prefix<n-1> and reads each.
OPENER = """
import os, sys
prefix, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    fd = os.open(prefix + str(i), os.O_RDONLY)
    os.read(fd, 64)
    os.close(fd)
"""

# Writes and closes the files prefix0 to prefix<n-1>; prints the errnos of
# the writes that failed, one a line.
WRITER = """
import os, sys
prefix, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    try:
        fd = os.open(prefix + str(i), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.write(fd, b"a small clean file\\n")
        os.close(fd)
    except OSError as e:
        print(e.errno)
"""

SETTINGS = {"num_thrd": "4", "ctl_incl": '"/tmp/data:/tmp/later/sub"', "ctl_excl": '"/tmp/data/skip"',
            "event_mask": '"open:close:exec"'}


def start(box, workers):
    return start_watching(box, workers)


def fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class TestOnAccess(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = DacSandbox(SETTINGS, fanotify=True)
        sb = cls.box.sb
        sb.write("/tmp/data/eicar", EICAR + b"\n", mode=0o755)
        sb.write("/tmp/data/clean.sh", b"#!/bin/sh\necho ran\n", mode=0o755)
        sb.write("/tmp/data/skip/eicar", EICAR)
        sb.write("/tmp/other/eicar", EICAR)
        sb.write("/tmp/probe.py", PROBE)
        sb.write("/tmp/opener.py", OPENER)
        # Written before the agent starts, so that each is scanned at its
        # first open (a clean verdict is remembered until the file changes).
        for p in range(16):
            for i in range(125):
                sb.write("/tmp/data/many/%d-%d" % (p, i), b"a small clean file\n")
        cls.agent, cls.child = start(cls.box, 4)

    @classmethod
    def tearDownClass(cls):
        cls.box.close()

    def run_in(self, argv):
        return self.box.sb.run(argv, timeout=30)

    def probe(self, mode, *paths):
        out = self.run_in(["python3", "/tmp/probe.py", mode] + list(paths)).stdout.decode()
        return {l.split()[0]: int(l.split()[1]) for l in out.splitlines()}

    def hop_names(self):
        return [(h["items"]["display"], h["fields"]["flags"]) for h in self.box.hops()]

    def test_an_infected_file_cannot_be_read_copied_or_run_and_a_clean_one_can(self):
        sb = self.box.sb
        r = self.run_in(["cat", "/tmp/data/eicar"])
        self.assertEqual((r.returncode, r.stdout), (1, b""), self.box.dump())
        self.assertIn(b"Operation not permitted", r.stderr)
        r = self.run_in(["cp", "/tmp/data/eicar", "/tmp/copy"])
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"Operation not permitted", r.stderr)
        self.assertFalse(sb.exists("/tmp/copy") and sb.read("/tmp/copy"))
        self.assertEqual(self.probe("open", "/tmp/data/eicar", "/tmp/data/clean.sh"),
                         {"/tmp/data/eicar": 1, "/tmp/data/clean.sh": 0})   # EPERM is 1
        self.assertEqual(self.probe("exec", "/tmp/data/eicar"), {"/tmp/data/eicar": 1})
        r = self.run_in(["cat", "/tmp/data/clean.sh"])
        self.assertEqual((r.returncode, r.stdout), (0, b"#!/bin/sh\necho ran\n"))
        r = self.run_in(["/tmp/data/clean.sh"])
        self.assertEqual((r.returncode, r.stdout), (0, b"ran\n"), r.stderr)
        names = self.hop_names()
        for want in (("/tmp/data/eicar", 32), ("/tmp/data/eicar", 128), ("/tmp/data/clean.sh", 32),
                     ("/tmp/data/clean.sh", 128)):
            self.assertIn(want, names)
        sb.wait_syslog(r'name="/tmp/data/eicar", event="exec", uid="0", action="rejected"')
        # The scan is of the file itself, handed over by descriptor.
        hop = [h for h in self.box.hops() if h["items"]["display"] == "/tmp/data/eicar"][0]
        st = os.stat(sb.path("/tmp/data/eicar"))
        self.assertEqual((hop["extra"]["fd"]["dev"], hop["extra"]["fd"]["ino"]), (st.st_dev, st.st_ino))

    def test_a_rejected_file_cannot_be_written_but_can_be_renamed_removed_and_replaced(self):
        # fanotify does not tell how a file is opened: an open for writing
        # only is judged as a read would be.
        sb = self.box.sb
        sb.write("/tmp/data/stuck", EICAR)
        for cmd in (": > /tmp/data/stuck", "echo x >> /tmp/data/stuck", "cp /tmp/data/clean.sh /tmp/data/stuck"):
            with self.subTest(cmd):
                r = self.run_in(["sh", "-c", cmd])
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(b"Operation not permitted", r.stderr)
        self.assertEqual(os.stat(sb.path("/tmp/data/stuck")).st_size, len(EICAR))
        # Renaming and removing open nothing.
        for argv in (["mv", "/tmp/data/stuck", "/tmp/data/stuck.q"], ["rm", "/tmp/data/stuck.q"],
                     ["cp", "/tmp/data/clean.sh", "/tmp/data/clean.new"],
                     ["mv", "/tmp/data/clean.new", "/tmp/data/stuck"]):
            r = self.run_in(argv)
            self.assertEqual(r.returncode, 0, r.stderr)
        r = self.run_in(["cat", "/tmp/data/stuck"])
        self.assertEqual((r.returncode, r.stdout), (0, b"#!/bin/sh\necho ran\n"), r.stderr)

    def test_a_file_written_and_closed_is_scanned_at_its_close(self):
        r = self.run_in(["sh", "-c", 'printf "%s" "$0" > /tmp/data/written', EICAR.decode()])
        self.assertEqual(r.returncode, 0, r.stderr)
        # The writer may be gone by the time its close is decided: its user
        # is then unknown.
        self.box.sb.wait_syslog(r'name="/tmp/data/written", event="create", uid="(0|4294967295)", action="rejected"')
        self.assertIn(("/tmp/data/written", 64), self.hop_names())
        # Reading it afterwards is denied.
        self.assertEqual(self.probe("open", "/tmp/data/written"), {"/tmp/data/written": 1})

    def test_outside_the_include_paths_and_inside_an_exclude_path_nothing_is_sent(self):
        for path in ("/tmp/other/eicar", "/tmp/data/skip/eicar"):
            r = self.run_in(["cat", path])
            self.assertEqual((r.returncode, r.stdout), (0, EICAR), path)
        # A last scan shows that everything before it reached the log.
        self.box.sb.write("/tmp/data/marker", b"written last\n")
        wait_for(lambda: ("/tmp/data/marker", 64) in self.hop_names()[-1:], 10, "the last HOP")
        names = [n for n, _ in self.hop_names()]
        self.assertNotIn("/tmp/other/eicar", names)
        self.assertNotIn("/tmp/data/skip/eicar", names)

    def test_an_include_directory_made_after_the_start_is_watched(self):
        r = self.run_in(["sh", "-c", 'mkdir -p /tmp/later/sub && printf "%s" "$0" > /tmp/later/sub/eicar',
                         EICAR.decode()])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.probe("open", "/tmp/later/sub/eicar"), {"/tmp/later/sub/eicar": 1})

    def test_2000_opens_from_16_processes_are_all_answered_with_descriptors_flat(self):
        before = fds(self.child)
        hops = len(self.box.hops())
        procs = [self.box.sb.spawn(["python3", "/tmp/opener.py", "/tmp/data/many/%d-" % p, "125"])
                 for p in range(16)]
        for p in procs:
            out, err = p.communicate(timeout=120)
            self.assertEqual(p.popen.returncode, 0, err)
        wait_for(lambda: len(self.box.hops()) >= hops + 2000, 30, "2000 HOPs")
        # At most one kept daemon connection more per worker than before.
        wait_for(lambda: fds(self.child) <= before + 4, 10, "the descriptors back at %d" % before)


class TestStop(unittest.TestCase):
    def test_no_process_stays_blocked_when_the_agent_is_stopped_or_killed(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=sig):
                box = DacSandbox(dict(SETTINGS, num_thrd="2"), fanotify=True)
                try:
                    box.sb.write("/tmp/data/clean", b"clean\n")
                    agent, child = start(box, 2)
                    box.daemon.set_control({"delay_ms": "1500"})
                    cats = [box.sb.spawn(["cat", "/tmp/data/clean"]) for _ in range(6)]
                    wait_for(lambda: len(box.hops()) >= 2, 10, "two workers busy, the rest waiting")
                    if sig == signal.SIGTERM:
                        agent.signal(sig)
                        self.assertEqual(agent.wait(15), 0, box.dump())
                    else:
                        os.kill(child, sig)
                        agent.signal(sig)
                        agent.wait(15)
                    for c in cats:
                        try:
                            c.communicate(timeout=10)
                        except subprocess.TimeoutExpired:
                            self.fail("a cat stayed blocked after %s" % sig)
                    wait_for(lambda: not os.path.exists("/proc/%d" % child), 10, "the child gone")
                    # With the agent gone, nothing waits any more.
                    self.assertEqual(box.sb.run(["cat", "/tmp/data/clean"], timeout=10).returncode, 0)
                finally:
                    box.close()


class TestNoticeFlood(unittest.TestCase):
    def start_flooded(self, soft_limit, delay_ms, files):
        """The agent under a soft descriptor limit, two writers writing and
        closing files in the include path while each scan takes delay_ms;
        returns the agent, its child, the child's descriptors before the
        flood and the errno of each write the writers saw denied."""
        box = DacSandbox(dict(SETTINGS, num_thrd="2"), fanotify=True)
        self.addCleanup(box.close)
        self.box = box
        box.sb.write("/tmp/data/eicar", EICAR)
        box.sb.write("/tmp/probe.py", PROBE)
        box.sb.write("/tmp/writer.py", WRITER)
        os.makedirs(box.sb.path("/tmp/data/flood"))
        saved = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft_limit, saved[1]))
        try:
            agent, child = start(box, 2)
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, saved)
        base = fds(child)
        box.daemon.set_control({"delay_ms": str(delay_ms)})
        writers = [box.sb.spawn(["python3", "/tmp/writer.py", "/tmp/data/flood/%d-" % w, str(files)])
                   for w in range(2)]
        denied = []
        for w in writers:
            out, err = w.communicate(timeout=120)
            self.assertEqual(w.popen.returncode, 0, err)
            denied += out.split()
        box.daemon.set_control({})
        return agent, child, base, denied

    def assert_still_judging(self, agent, child):
        self.box.sb.write("/tmp/data/clean", b"clean\n")
        out = self.box.sb.run(["python3", "/tmp/probe.py", "open", "/tmp/data/clean", "/tmp/data/eicar"],
                              timeout=60).stdout.decode()
        self.assertEqual(out, "/tmp/data/clean 0\n/tmp/data/eicar 1\n", self.box.dump())
        self.assertEqual(children(agent.pid), [child])

    def test_a_flood_of_close_notices_under_a_low_descriptor_limit_denies_no_clean_access(self):
        # Each close notice waiting for a busy worker holds its file's
        # descriptor: were they queued up to the limit, the kernel could
        # make none for the next events and would deny the opens.
        agent, child, _, denied = self.start_flooded(512, 500, 1500)
        self.assertEqual(denied, [])   # no write denied
        self.assert_still_judging(agent, child)

    def test_a_full_descriptor_table_denies_those_opens_and_keeps_the_watch(self):
        # Below what the queued notices take: the kernel can make no
        # descriptor for some events and denies them. The group stands
        # (given up, its marks would go and opens pass unjudged until the
        # agent registers again).
        agent, child, base, denied = self.start_flooded(72, 200, 600)
        self.assertGreater(len(denied), 0, "the table never ran out: the case is not shown")
        wait_for(lambda: fds(child) <= base + 4, 30, "the queued notices taken")
        self.assertNotIn("lost", self.box.agent_output())
        self.assertNotIn("registering again", self.box.agent_output())
        self.assert_still_judging(agent, child)


class TestStalledDaemon(unittest.TestCase):
    """A daemon that never answers: each access still gets the error
    decision (denied) once timeout_scan has passed, nothing is held, and the
    stop is not held either."""

    def box(self, settings):
        box = DacSandbox(dict(SETTINGS, **settings), fanotify=True)
        self.addCleanup(box.close)
        box.sb.write("/tmp/data/clean", b"clean\n")
        box.sb.write("/tmp/data/eicar", EICAR)
        box.sb.write("/tmp/probe.py", PROBE)
        return box

    def probe(self, box, *paths):
        out = box.sb.run(["python3", "/tmp/probe.py", "open"] + list(paths), timeout=20).stdout.decode()
        return {l.split()[0]: int(l.split()[1]) for l in out.splitlines()}

    def test_each_stalled_scan_is_denied_after_the_bound_with_resources_flat(self):
        box = self.box({"num_thrd": "25", "timeout_scan": "1"})
        agent, child = start(box, 25)
        before = fds(child)
        box.daemon.set_control({"never": "1"})
        probes = [box.sb.spawn(["python3", "/tmp/probe.py", "open", "/tmp/data/clean"]) for _ in range(50)]
        for p in probes:
            out, err = p.communicate(timeout=60)
            self.assertEqual(out, b"/tmp/data/clean 1\n", err)    # EPERM
        wait_for(lambda: sum('action="deferred"' in l for l in box.summaries()) == 50, 10, "50 deferred lines")
        wait_for(lambda: fds(child) <= before, 10, "the descriptors back at %d" % before)
        # The daemon answers again: so does the agent.
        box.daemon.set_control({})
        self.assertEqual(box.sb.run(["cat", "/tmp/data/clean"], timeout=20).returncode, 0)

    def test_sigterm_ends_the_agent_within_5_seconds_while_workers_wait_on_the_daemon(self):
        box = self.box({"num_thrd": "2"})         # timeout_scan at its default of 300 seconds
        agent, child = start(box, 2)
        box.daemon.set_control({"never": "1"})
        cats = [box.sb.spawn(["cat", "/tmp/data/clean"]) for _ in range(4)]
        wait_for(lambda: len(box.hops()) >= 2, 10, "both workers waiting on the daemon")
        wait_for(lambda: all(waits_on_fanotify(c.pid) for c in cats), 10, "every cat waiting for its answer")
        agent.signal(signal.SIGTERM)
        self.assertEqual(agent.wait(5), 0, box.dump())
        # The child stopped by itself, and every waiting access got the
        # error decision rather than the kernel's allow of a killed group.
        for c in cats:
            c.communicate(timeout=10)
            self.assertEqual(c.popen.returncode, 1)
        self.assertFalse(os.path.exists("/proc/%d" % child))
        self.assertFalse([l for l in box.sb.syslog() if "did not stop within" in l["msg"]])

    def test_with_every_worker_waiting_on_the_daemon_what_needs_no_scan_is_answered_at_once(self):
        box = self.box({"num_thrd": "1"})
        box.sb.write("/tmp/data/skip/eicar", EICAR)
        box.sb.write("/tmp/data/empty", b"")
        agent, child = start(box, 1)
        box.daemon.set_control({"never": "1"})
        held = box.sb.spawn(["cat", "/tmp/data/clean"])
        wait_for(lambda: len(box.hops()) >= 1 and waits_on_fanotify(held.pid), 10, "the one worker busy")
        out = self.probe(box, "/tmp/data/skip/eicar", "/tmp/data/empty")
        self.assertEqual(out, {"/tmp/data/skip/eicar": 0, "/tmp/data/empty": 0})
        self.assertIsNone(held.poll(), "the held open was answered before its scan")
        self.assertEqual(len(box.hops()), 1)

    def test_close_notices_held_by_a_silent_daemon_leave_half_the_workers_to_the_opens(self):
        box = self.box({"num_thrd": "4"})
        agent, child = start(box, 4)
        base = fds(child)
        box.daemon.set_control({"never": "1"})
        r = box.sb.run(["sh", "-c", "for i in 1 2 3 4 5 6 7 8; do echo written > /tmp/data/w$i; done"], timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        # Every notice taken from the kernel holds its file's descriptor,
        # queued or with a worker.
        wait_for(lambda: fds(child) >= base + 8, 10, "the eight notices taken")
        # Two workers hold a notice each; the other two are free for an
        # open, which is scanned at once.
        held = box.sb.spawn(["cat", "/tmp/data/clean"])
        wait_for(lambda: [h for h in box.hops() if h["items"]["display"] == "/tmp/data/clean"], 10,
                 "the open's scan beside the notices", interval=0.05)
        self.assertEqual(len([h for h in box.hops() if h["fields"]["flags"] == 64]), 2)
        self.assertIsNone(held.poll())

    def test_sighup_leaves_the_agent_serving_and_sigterm_still_stops_it(self):
        # One worker: its own open of the file to scan is answered by the
        # library's reader, never by a worker.
        box = self.box({"num_thrd": "1"})
        agent, child = start(box, 1)
        agent.signal(signal.SIGHUP)
        # Served after the hang-up by the same child.
        self.assertEqual(box.sb.run(["cat", "/tmp/data/eicar"], timeout=20).returncode, 1)
        self.assertIsNone(agent.poll())
        self.assertEqual(children(agent.pid), [child])
        agent.signal(signal.SIGTERM)
        self.assertEqual(agent.wait(10), 0)
        wait_for(lambda: not os.path.exists("/proc/%d" % child), 10, "the child gone")


class TestChildren(unittest.TestCase):
    def test_two_children_each_decide_without_waiting_on_each_others_scans(self):
        # Each child is a group of its own: every access reaches both, and
        # each child's opens of the file it scans must pass the other's
        # group at once, or the two single workers would wait on each other.
        box = DacSandbox(dict(SETTINGS, num_proc="2", num_thrd="1"), fanotify=True)
        try:
            box.sb.write("/tmp/data/eicar", EICAR)
            box.sb.write("/tmp/data/clean", b"clean\n")
            agent = box.start_agent()
            kids = wait_for(lambda: len(children(agent.pid)) == 2 and children(agent.pid), 10, "two children")
            for kid in kids:
                wait_for(lambda: box.fanotify_marks(kid), 10, "child %d watching" % kid)
            for _ in range(3):
                self.assertEqual(box.sb.run(["cat", "/tmp/data/eicar"], timeout=20).returncode, 1)
                self.assertEqual(box.sb.run(["cat", "/tmp/data/clean"], timeout=20).returncode, 0)
            agent.signal(signal.SIGTERM)
            self.assertEqual(agent.wait(10), 0)
        finally:
            box.close()


if __name__ == "__main__":
    unittest.main()
