"""tolva_icap held up by its peers: a daemon that never answers (the object
is refused as not scanned once timeout_scan has passed, the agent's
descriptors stay flat, SIGTERM still ends it), clients that stop inside a
request or send its head byte by byte (closed after timeout_client), more
clients than the agent announces in Max-Connections (every one answered),
and one ISTag for all processes, the daemon's current one from the start."""

import os
import socket
import threading
import time
import unittest

from icap_agent import ICAP_PORT, OPTIONS, IcapSandbox, _icap, read_answer, _Reader, respmod
from sandbox import wait_for


def _children(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(c) for c in f.read().split()]


def _fds(pids):
    return sum(len(os.listdir("/proc/%d/fd" % p)) for p in pids)


def _many(requests, timeout):
    """Sends each request on its own connection at once: the answers' status
    lines (None for a connection closed without an answer)."""
    out = [None] * len(requests)

    def one(i):
        try:
            answers, _ = _icap(requests[i], timeout=timeout)
            out[i] = answers[0][0] if answers else None
        except (OSError, EOFError):
            pass
    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(requests))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return out


def _stopping_clients(count, part, timeout):
    """count clients each send `part` and stop: how many the agent closed
    within timeout, and whether a new OPTIONS was answered afterwards."""
    socks = [socket.create_connection(("127.0.0.1", ICAP_PORT), timeout=timeout) for _ in range(count)]
    try:
        for s in socks:
            s.sendall(part)
        closed = 0
        deadline = time.monotonic() + timeout
        for s in socks:
            s.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                closed += s.recv(1) == b""
            except (socket.timeout, ConnectionResetError):
                pass
        answers, _ = _icap(OPTIONS, timeout=5)
        return closed, answers[0][0] if answers else None
    finally:
        for s in socks:
            s.close()


def _dribbled_head(delay, timeout):
    """Sends an OPTIONS head one byte every `delay` seconds: seconds until
    the agent closed, or None."""
    s = socket.create_connection(("127.0.0.1", ICAP_PORT), timeout=timeout)
    start = time.monotonic()
    try:
        for b in OPTIONS[:-2]:
            try:
                s.sendall(bytes([b]))
            except OSError:
                return time.monotonic() - start
            s.settimeout(delay)
            try:
                if s.recv(1) == b"":
                    return time.monotonic() - start
            except socket.timeout:
                pass
            if time.monotonic() - start > timeout:
                return None
        return None
    finally:
        s.close()


def _over_capacity(held, extra, timeout):
    """Holds `held` served, idle connections, then sends OPTIONS on `extra`
    more: the extra ones' status lines and how many held ones were closed."""
    held_socks = []
    try:
        for _ in range(held):
            s = socket.create_connection(("127.0.0.1", ICAP_PORT), timeout=timeout)
            s.sendall(OPTIONS)
            read_answer(_Reader(s, time.monotonic() + timeout))
            held_socks.append(s)
        out = _many([OPTIONS] * extra, timeout)
        # The agent closes held ones to make room; a loaded machine may take
        # a while to get round to it.
        closed = set()
        deadline = time.monotonic() + timeout
        while len(closed) < extra and time.monotonic() < deadline:
            for k, s in enumerate(held_socks):
                if k in closed:
                    continue
                s.settimeout(0.05)
                try:
                    if s.recv(1) == b"":
                        closed.add(k)
                except socket.timeout:
                    pass
                except ConnectionResetError:
                    closed.add(k)
        return out, len(closed)
    finally:
        for s in held_socks:
            s.close()


class StalledDaemon(unittest.TestCase):
    def test_a_daemon_that_never_answers(self):
        box = IcapSandbox({"num_proc": "2", "timeout_scan": "2"})
        self.addCleanup(box.close)
        agent = box.start_agent()
        kids = _children(agent.pid)
        # The workers open their slots' spools once started: the count is
        # taken when it no longer grows.
        counts = []
        wait_for(lambda: counts.append(_fds(kids)) or counts[-4:] == counts[-1:] * 4, 20,
                 "the agent's descriptors to settle", interval=0.1)
        before = counts[-1]
        box.sb.daemon.set_control({"never": "1"})
        # The objects go the not-scanned way once the bound has passed: the
        # refusal page, never the body, and no connection kept.
        t0 = time.monotonic()
        got = box.sb.call(_many, [respmod(b"clean %d" % i, url="http://origin.test/n%d" % i, allow204=True)
                                  for i in range(50)], 30, timeout=60)
        self.assertEqual(got, ["ICAP/1.0 200 OK"] * 50, box.dump())
        self.assertLess(time.monotonic() - t0, 20)
        box.sb.wait_syslog(r'object="http://origin\.test/n49".*action="deferred"', 10)
        wait_for(lambda: _fds(kids) <= before, 10, "the agent's descriptors back to %d" % before)
        # A stop while scans wait.
        for i in range(5):
            box.sb.start_call(_icap, respmod(b"x", url="http://origin.test/s%d" % i), 1, 10)
        wait_for(lambda: len(box.hops()) >= 55, 10, "the scans to be pending")
        t0 = time.monotonic()
        agent.signal(15)
        self.assertEqual(agent.wait(10), 0)
        self.assertLess(time.monotonic() - t0, 5)


class SlowClients(unittest.TestCase):
    def test_clients_that_stop_inside_a_request_are_closed(self):
        # One process of one worker: 51 slots; twice as many stopped clients.
        box = IcapSandbox({"num_thrd": "1", "timeout_client": "2"})
        self.addCleanup(box.close)
        box.start_agent()
        half = respmod(b"y" * 4000)[:-2000]
        for name, part in (("half a body", half), ("half a head", OPTIONS[:30])):
            with self.subTest(name):
                closed, status = box.sb.call(_stopping_clients, 60, part, 8, timeout=40)
                self.assertGreaterEqual(closed, 51, box.dump())
                self.assertEqual(status, "ICAP/1.0 200 OK")
        # A head sent byte by byte is closed within its bound, not kept alive
        # (the bound counts on the agent's clock of whole seconds, which the
        # periodic thread advances: up to two seconds more).
        took = box.sb.call(_dribbled_head, 0.3, 15, timeout=30)
        self.assertIsNotNone(took)
        self.assertLess(took, 2 + 3)

    def test_more_clients_than_announced_are_all_answered(self):
        # 20 workers of 1024 / 400 = 2 slots: 40 announced.
        box = IcapSandbox({"num_thrd": "20", "timeout_client": "60"})
        self.addCleanup(box.close)
        box.start_agent()
        answers, _ = box.icap(OPTIONS)
        self.assertEqual(answers[0][1]["max-connections"], "40")
        got, closed = box.sb.call(_over_capacity, 40, 5, 15, timeout=60)
        self.assertEqual(got, ["ICAP/1.0 200 OK"] * 5, box.dump())
        self.assertGreaterEqual(closed, 5)


class OneIstag(unittest.TestCase):
    def test_every_process_announces_the_daemons_current_number(self):
        box = IcapSandbox({"num_proc": "2"})
        self.addCleanup(box.close)
        box.sb.daemon.set_control({"istag": "77"})
        box.start_agent()
        # From the start, not only after a scan; in every process.
        tags = {box.icap(OPTIONS)[0][0][1]["istag"] for _ in range(12)}
        self.assertEqual(tags, {'"4-5-11-77"'})
        box.sb.daemon.set_control({"istag": "78"})
        box.icap(respmod(b"clean", allow204=True))
        tags = {box.icap(OPTIONS)[0][0][1]["istag"] for _ in range(12)}
        self.assertEqual(tags, {'"4-5-11-78"'}, box.dump())
        box.stop_agent()
        box.start_agent()
        self.assertEqual(box.icap(OPTIONS)[0][0][1]["istag"], '"4-5-11-78"')


if __name__ == "__main__":
    unittest.main()
