"""tolva_dac on the Dazuko interface: each access that the device hands over
is allowed or denied by the daemon's verdict on the file itself, for opens,
closes after writing and execs; what is not scanned passes; what cannot be
examined or scanned is denied, also when the daemon cannot be reached; a
worker whose registration is lost registers again. These accesses are made
by hand through the socket device: fanotify never carries the accessing
call's open flags (test_dac_fanotify.py has the real kernel's)."""

import os
import signal
import socket
import unittest

from dac_agent import (EICAR, ON_CLOSE, ON_CLOSE_MODIFIED, ON_EXEC, ON_OPEN, O_RDONLY, O_RDWR, O_WRONLY,
                       DacSandbox, settings_text)
from sandbox import wait_for

O_NONBLOCK, O_LARGEFILE, O_CLOEXEC = 0o4000, 0o100000, 0o2000000


class TestDecisions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = DacSandbox({"ctl_excl": '"/tmp/data/skip"', "sysexclude": "yes"})
        sb = cls.box.sb
        for path, data in (("/tmp/data/clean", b"nothing to see\n"), ("/tmp/data/eicar", EICAR + b"\n"),
                           ("/tmp/data/empty", b""), ("/tmp/data/skip/eicar", EICAR)):
            sb.write(path, data)
        os.mkfifo(sb.path("/tmp/data/fifo"))
        os.symlink("/tmp/data/eicar", sb.path("/tmp/data/link"))
        os.symlink("/tmp/data/loop", sb.path("/tmp/data/loop"))
        cls.agent = cls.box.start_agent()
        cls.box.device.wait_active(2)

    @classmethod
    def tearDownClass(cls):
        cls.box.close()

    def test_registration_asks_for_the_configured_events_and_directories(self):
        for reg in self.box.device.active():
            self.assertEqual((reg.group, reg.mode), ("TOLVA_DAC", "r+"))
            self.assertEqual(reg.mask, ON_OPEN | ON_CLOSE | ON_EXEC | ON_CLOSE_MODIFIED)
            self.assertEqual(reg.include, ["/tmp/data"])
            self.assertEqual(reg.exclude, ["/tmp/data/skip", "/proc", "/sys"])

    def test_decisions_by_event_flags_and_file(self):
        # (path, event, open flags, answer, HOP event kind or None when not scanned)
        cases = [
            ("/tmp/data/clean", ON_OPEN, O_RDONLY, "allow", 32),
            ("/tmp/data/eicar", ON_OPEN, O_RDONLY, "deny", 32),
            ("/tmp/data/eicar", ON_OPEN, O_RDWR, "deny", 32),
            # Further open flags do not let a file pass unscanned.
            ("/tmp/data/eicar", ON_OPEN, O_RDONLY | O_LARGEFILE | O_CLOEXEC, "deny", 32),
            ("/tmp/data/eicar", ON_OPEN, O_RDWR | O_NONBLOCK, "deny", 32),
            ("/tmp/data/eicar", ON_OPEN, O_WRONLY, "allow", None),
            ("/tmp/data/eicar", ON_CLOSE_MODIFIED, O_WRONLY, "deny", 64),
            ("/tmp/data/eicar", ON_CLOSE, O_RDWR, "deny", 64),
            ("/tmp/data/clean", ON_CLOSE_MODIFIED, O_RDWR | O_LARGEFILE, "allow", 64),
            ("/tmp/data/eicar", ON_CLOSE, O_RDONLY, "allow", None),
            ("/tmp/data/eicar", ON_EXEC, O_RDONLY, "deny", 128),
            ("/tmp/data/clean", ON_EXEC, O_WRONLY, "allow", 128),
            ("/tmp/data/link", ON_OPEN, O_RDONLY, "deny", 32),          # followed to the file
            ("/tmp/data/empty", ON_OPEN, O_RDONLY, "allow", None),
            ("/tmp/data", ON_OPEN, O_RDONLY, "allow", None),           # a directory
            ("/tmp/data/fifo", ON_OPEN, O_RDONLY, "allow", None),      # never opened, so never waited on
            ("/tmp/data/gone", ON_OPEN, O_RDONLY, "allow", None),      # vanished before it was examined
            ("/tmp/data/loop", ON_OPEN, O_RDONLY, "deny", None),       # cannot be examined
            ("/tmp/data/skip/eicar", ON_OPEN, O_RDONLY, "unwatched", None),
        ]
        dev = self.box.device
        scanned = []
        for path, event, flags, answer, kind in cases:
            with self.subTest(path=path, event=event, flags=oct(flags)):
                self.assertEqual(dev.access(path, event, flags, uid=1234, pid=4321), answer, self.box.dump())
                if kind:
                    scanned.append((path, kind))
        # A last scanned access shows that every HOP before it was logged.
        self.assertEqual(dev.access("/tmp/data/clean"), "allow")
        scanned.append(("/tmp/data/clean", 32))
        hops = self.box.daemon.wait_requests(1 + len(scanned))
        hops = [r for r in hops if r["command"] == "HOP"]
        self.assertEqual([(r["items"]["display"], r["fields"]["flags"]) for r in hops[-len(scanned):]],
                         scanned)
        eicar = os.stat(self.box.sb.path("/tmp/data/eicar"))
        first_eicar = [r for r in hops if r["items"]["display"] == "/tmp/data/eicar"][0]
        self.assertEqual(first_eicar["violations"], [])
        self.assertEqual(first_eicar["items"]["client"], "dac")
        self.assertEqual(first_eicar["items"]["user"], "1234")
        self.assertEqual(first_eicar["fields"]["pid"], 4321)
        self.assertEqual(first_eicar["fields"]["path_offset"], 0)     # the descriptor carries the file
        fd = first_eicar["extra"]["fd"]
        self.assertEqual((fd["dev"], fd["ino"], fd["mode"]), (eicar.st_dev, eicar.st_ino, "r"))

        self.box.sb.wait_syslog(r'name="/tmp/data/eicar", event="create", uid="1234", action="rejected"')
        self.box.sb.wait_syslog(r'name="/tmp/data/clean", event="exec", uid="1234", action="accepted"')
        self.assertTrue(self.box.sb.wait_syslog(r"Cannot get information about file /tmp/data/loop: "))


class TestDaemonFaults(unittest.TestCase):
    SETTINGS = {"num_thrd": "1"}

    def started(self):
        """One worker serving, a clean file to ask about."""
        box = DacSandbox(self.SETTINGS)
        self.addCleanup(box.close)
        box.sb.write("/tmp/data/clean", b"fine\n")
        box.start_agent()
        box.device.wait_active(1)
        return box

    def test_an_unreachable_or_failing_daemon_denies(self):
        box = self.started()
        self.assertEqual(box.device.access("/tmp/data/clean"), "allow")

        box.daemon.set_control({"error": "engine broke", "fault_on": "hop"})
        self.assertEqual(box.device.access("/tmp/data/clean"), "deny")
        box.sb.wait_syslog(r"Cannot scan: engine broke")

        box.daemon.stop()
        self.assertEqual(box.device.access("/tmp/data/clean"), "deny")
        wait_for(lambda: sum('action="deferred"' in s for s in box.summaries()) == 2, 10, "two deferred lines")
        # The worker goes on serving.
        self.assertEqual(len(box.device.active()), 1)

    def test_a_kept_daemon_connection_found_closed_sends_the_file_once_more(self):
        box = self.started()
        self.assertEqual([box.device.access("/tmp/data/clean") for _ in range(2)], ["allow", "allow"])
        conns = [h["conn"] for h in box.hops()]
        self.assertEqual(len(set(conns)), 1, conns)   # the second scan on the connection kept
        # The daemon closes the connection under the request: the file goes
        # once more on a new one, and is denied when that one is closed too;
        # never allowed unscanned.
        box.daemon.set_control({"close": "1"})
        self.assertEqual(box.device.access("/tmp/data/clean"), "deny")
        tried = [h["conn"] for h in box.hops()[2:]]
        self.assertEqual(len(tried), 2, tried)
        self.assertEqual(tried[0], conns[0])
        self.assertNotEqual(tried[1], conns[0])
        # A restarted daemon: the connection kept from the old one fails at
        # the send or the read, and the file goes to the new daemon.
        box.daemon.set_control({})
        self.assertEqual(box.device.access("/tmp/data/clean"), "allow")
        box.daemon.stop()
        box.daemon = box.sb.start_daemon(settings={"dac": settings_text(self.SETTINGS)})
        self.assertEqual(box.device.access("/tmp/data/clean"), "allow")
        self.assertEqual(len(box.hops()), 1)


class TestDeviceLoss(unittest.TestCase):
    def test_a_worker_whose_registration_is_lost_registers_again(self):
        box = DacSandbox({"num_thrd": "2"})
        try:
            box.sb.write("/tmp/data/eicar", EICAR)
            agent = box.start_agent()
            lost, kept = box.device.wait_active(2)
            lost.conn.shutdown(socket.SHUT_RDWR)
            box.sb.wait_syslog(r"Dazuko access control lost: ")
            box.sb.wait_syslog(r"Failed to unregister with Dazuko")
            box.sb.wait_syslog(r"registering again in 1 seconds")
            # The other worker served on meanwhile; the lost one is back (the
            # device may hear of the loss after the agent has logged it).
            wait_for(lambda: lost.closed, 10, "the lost registration dropped")
            regs = box.device.wait_active(2)
            self.assertIn(kept, regs)
            self.assertEqual(len(box.device.history), 3)
            # Every registration lost at once: both come back, none is left off.
            for r in regs:
                r.conn.shutdown(socket.SHUT_RDWR)
            wait_for(lambda: len(box.device.history) == 5 and len(box.device.active()) == 2, 15,
                     "both workers registered again")
            self.assertEqual(box.device.access("/tmp/data/eicar"), "deny")
            self.assertIsNone(agent.poll())
            # The stop also ends a worker that waits to register again.
            box.device.active()[0].conn.shutdown(socket.SHUT_RDWR)
            box.sb.wait_syslog(r"registering again in [12] seconds")
            agent.signal(signal.SIGTERM)
            self.assertEqual(agent.wait(10), 0, box.dump())
        finally:
            box.close()


if __name__ == "__main__":
    unittest.main()
