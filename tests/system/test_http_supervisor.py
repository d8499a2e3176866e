"""tolva_http's start-up and supervisor: the checks of the settings with
their exit statuses, a section that cannot be fetched, children replaced
after a kill and after a normal end, the stop signal with exit status 0
(within five seconds, also while the daemon never answers), a hang-up that
orphans nothing, and the foreground mode without children."""

import os
import signal
import time
import unittest

from agentbox import can_connect
from http_agent import AGENT, PROXY_PORT, AgentSandbox, children, pattern
from sandbox import wait_for


class TestStartupChecks(unittest.TestCase):
    def test_bad_settings_exit_64_naming_the_first_bad_key(self):
        cases = [
            ({"listen_addr": '""', "listen_port": "0"}, "listen_addr"),
            ({"listen_port": "0"}, "listen_port"),
            ({"num_proc": "0"}, "num_proc"),
            ({"http_template_infected": '""', "http_template_notscanned": '""'}, "http_template_infected"),
            ({"num_thrd": "52"}, "num_thrd"),
        ]
        box = AgentSandbox()
        try:
            for overrides, key in cases:
                with self.subTest(key=key):
                    from http_agent import settings_text
                    box.sb.daemon.write_settings("http", settings_text(overrides))
                    r = box.sb.run([AGENT], timeout=30)
                    self.assertEqual(r.returncode, 64, r.stderr)
                    self.assertIn(b"Invalid value of parameter %s in section http: %s = " % (key.encode(), key.encode()),
                                  r.stderr)
        finally:
            box.close()

    def test_no_daemon_exits_69(self):
        box = AgentSandbox(daemon=False)
        try:
            r = box.sb.run([AGENT], timeout=30)
            self.assertEqual(r.returncode, 69, r.stderr)
        finally:
            box.close()

    def test_listening_socket_in_use_exits_1(self):
        box = AgentSandbox({"listen_port": "8080"})
        try:
            box.start_origin(8080)
            r = box.sb.run([AGENT], timeout=30)
            self.assertEqual(r.returncode, 1, r.stderr)
        finally:
            box.close()


def started_with_two_children(box):
    """Starts an origin on 8080 and the agent; (agent, its two children)."""
    box.start_origin(8080)
    agent = box.start_agent()
    return agent, wait_for(lambda: len(children(agent.pid)) == 2 and children(agent.pid), 10, "two children")


class TestSupervisor(unittest.TestCase):
    def test_children_are_replaced_and_sigterm_stops_with_0(self):
        box = AgentSandbox({"num_proc": "2"})
        try:
            box.start_origin(8080)
            agent = box.start_agent()
            first = wait_for(lambda: len(children(agent.pid)) == 2 and children(agent.pid), 10, "two children")
            os.kill(first[0], signal.SIGKILL)
            line = box.sb.wait_syslog(r"did not handle signal 9, restart in 0 seconds")
            self.assertIn("Child process tolva_http[", line["msg"])
            now = wait_for(lambda: len(children(agent.pid)) == 2 and first[0] not in children(agent.pid)
                           and children(agent.pid), 10, "a new child")
            self.assertIn(first[1], now)
            code, body, rc, err = box.curl("http://127.0.0.1:8080/bytes/1000")
            self.assertEqual((code, body), (200, pattern(1000)), err)

            agent.signal(signal.SIGTERM)
            self.assertEqual(agent.wait(10), 0)
            for pid in now:
                self.assertFalse(os.path.exists("/proc/%d/status" % pid) and
                                 "zombie" not in open("/proc/%d/status" % pid).read(), pid)
        finally:
            box.close()

    def test_a_hang_up_orphans_nothing_and_the_port_is_free_after_the_stop(self):
        box = AgentSandbox({"num_proc": "2"})
        try:
            agent, kids = started_with_two_children(box)
            agent.signal(signal.SIGHUP)
            for pid in kids:
                os.kill(pid, signal.SIGHUP)
            code, body, rc, err = box.curl("http://127.0.0.1:8080/bytes/100")
            self.assertEqual((code, body), (200, pattern(100)), err)
            self.assertIsNone(agent.poll())
            self.assertEqual(sorted(children(agent.pid)), sorted(kids))   # none ended, none replaced
            agent.signal(signal.SIGTERM)
            self.assertEqual(agent.wait(10), 0)
            for pid in kids:
                self.assertFalse(os.path.exists("/proc/%d" % pid), pid)
            self.assertFalse(box.sb.call(can_connect, "127.0.0.1", PROXY_PORT))
            box.start_agent()                                              # a new start can bind
        finally:
            box.close()

    def test_sigterm_ends_all_within_five_seconds_while_the_daemon_never_answers(self):
        box = AgentSandbox({"num_proc": "2"})
        try:
            agent, kids = started_with_two_children(box)
            box.sb.daemon.set_control({"never": 1, "fault_on": "hop"})
            clients = [box.sb.spawn(["curl", "-sS", "--max-time", "30", "-o", "/dev/null", "-x",
                                     "http://127.0.0.1:%d" % PROXY_PORT, "http://127.0.0.1:8080/bytes/%d" % n])
                       for n in (10, 20, 30, 40)]
            wait_for(lambda: len(box.hops()) >= 4, 15, "four scans waiting on the daemon")
            started = time.monotonic()
            agent.signal(signal.SIGTERM)
            self.assertEqual(agent.wait(10), 0)
            self.assertLess(time.monotonic() - started, 5)
            for pid in kids:
                self.assertFalse(os.path.exists("/proc/%d" % pid), pid)
            for c in clients:
                c.wait(10)
        finally:
            box.close()

    def test_foreground_mode_runs_without_children(self):
        box = AgentSandbox()
        try:
            box.start_origin(8080)
            agent = box.start_agent(env={"TOLVA_HTTP_RUN2": "1"})
            self.assertEqual(children(agent.pid), [])
            code, body, rc, err = box.curl("http://127.0.0.1:8080/chunked/9000")
            self.assertEqual((code, body), (200, pattern(9000)), err)
            agent.signal(signal.SIGTERM)
            self.assertEqual(agent.wait(10), -signal.SIGTERM)
        finally:
            box.close()


if __name__ == "__main__":
    unittest.main()
