"""tolva_dac's supervisor: children whose workers each register with the
device, a killed child replaced at once, the stop signal that wakes every
worker from its wait so that each unregisters before the program exits with
status 0, and the foreground mode with one worker and no children."""

import os
import signal
import socket
import unittest

from dac_agent import EICAR, DacSandbox, children
from sandbox import wait_for


class TestSupervisor(unittest.TestCase):
    def test_a_killed_child_is_replaced_and_sigterm_unregisters_every_worker(self):
        box = DacSandbox({"num_proc": "2", "num_thrd": "3"})
        try:
            box.sb.write("/tmp/data/eicar", EICAR)
            agent = box.start_agent()
            dev = box.device
            regs = dev.wait_active(6)
            first = wait_for(lambda: len(children(agent.pid)) == 2 and children(agent.pid), 10, "two children")
            self.assertEqual(sorted({r.peer_pid for r in regs}), sorted(first))

            os.kill(first[0], signal.SIGKILL)
            line = box.sb.wait_syslog(r"did not handle signal 9, restart in 0 seconds")
            self.assertIn("Child process tolva_dac[", line["msg"])
            now = wait_for(lambda: len(children(agent.pid)) == 2 and first[0] not in children(agent.pid)
                           and children(agent.pid), 10, "a new child")
            # The killed child's connections are closed by now, but the device
            # may not have read their ends yet.
            wait_for(lambda: all(r.peer_pid != first[0] for r in dev.active()), 15,
                     "the killed child's registrations closed")
            regs = dev.wait_active(6)
            self.assertEqual(sorted({r.peer_pid for r in regs}), sorted(now))
            self.assertEqual(dev.access("/tmp/data/eicar"), "deny")

            agent.signal(signal.SIGTERM)
            self.assertEqual(agent.wait(15), 0, box.dump())
            self.assertEqual(dev.active(), [])
            for r in regs:
                self.assertTrue(r.unregistered, r.number)
            self.assertEqual([c for c in now if os.path.exists("/proc/%d" % c)], [])
        finally:
            box.close()

    def test_sigterm_right_after_the_start_still_ends_every_worker(self):
        # Workers may be anywhere between start and their first wait.
        box = DacSandbox({"num_proc": "1", "num_thrd": "8"})
        try:
            for _ in range(3):
                agent = box.start_agent()
                wait_for(lambda: children(agent.pid), 10, "a child")
                agent.signal(signal.SIGTERM)
                self.assertEqual(agent.wait(15), 0, box.dump())
        finally:
            box.close()

    def test_foreground_mode_runs_one_worker_without_children(self):
        box = DacSandbox({"num_proc": "3", "num_thrd": "4"})
        try:
            box.sb.write("/tmp/data/clean", b"ok\n")
            agent = box.start_agent(env={"TOLVA_DAC_RUN2": "1"})
            reg = box.device.wait_active(1)[0]
            self.assertEqual(reg.peer_pid, agent.pid)
            self.assertEqual(children(agent.pid), [])
            self.assertEqual(box.device.access("/tmp/data/clean"), "allow")
            # Worker 1, first event.
            box.sb.wait_syslog(r": summ\[[0-9a-f]{4,}0101\]: name=\"/tmp/data/clean\"")
            # A lost registration is made again, also in the foreground.
            reg.conn.shutdown(socket.SHUT_RDWR)
            again = wait_for(lambda: [r for r in box.device.active() if r is not reg], 15, "a new registration")
            self.assertEqual(again[0].peer_pid, agent.pid)
            agent.kill()
        finally:
            box.close()


class TestSessionIds(unittest.TestCase):
    def test_the_event_counter_of_a_worker_wraps_after_255(self):
        box = DacSandbox({"num_thrd": "1"})
        try:
            box.sb.write("/tmp/data/clean", b"ok\n")
            box.start_agent()
            box.device.wait_active(1)
            for _ in range(256):
                self.assertEqual(box.device.access("/tmp/data/clean"), "allow")
            lines = wait_for(lambda: (lambda l: l if len(l) == 256 else None)(box.summaries()), 10, "256 lines")
            counters = [int(l[5:l.index("]")], 16) & 0xFFFF for l in lines]
            self.assertEqual(counters, [0x100 + n for n in range(1, 256)] + [0x101])
        finally:
            box.close()


if __name__ == "__main__":
    unittest.main()
