"""A stop of tolva_icap (SIGTERM) owes nothing: it accepts no new client and
begins no new request, finishes within its bound the answers under way (an
8 MiB body being read by a slow client, a request whose body is still
coming), closes idle connections at once, and then ends."""

import socket
import time
import unittest

from icap_agent import ICAP_PORT, OPTIONS, IcapSandbox, _Reader, read_answer, respmod, respmod_parts
from sandbox import wait_for
from squidbox import digest, pattern
from stopclients import MARK, check_idle_and_newcomer, mark as _mark, newcomer, seconds_to_close, wait_mark

SIZE = 8 << 20


def _slow_reader(name, timeout=40.0):
    """Sends an 8 MiB RESPMOD and reads its answer at about 6 MB/s through a
    small receive buffer, marking once 1 MiB of the body came: (digest of
    the body, or None when the answer was cut)."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.settimeout(timeout)
    s.connect(("127.0.0.1", ICAP_PORT))
    try:
        s.sendall(respmod(pattern(SIZE), url="http://origin.test/%s" % name))
        r = _Reader(s, time.monotonic() + timeout)
        r.until(b"\r\n\r\n")  # the ICAP head
        got, marked = bytearray(), False
        try:
            r.until(b"\r\n\r\n")  # the encapsulated HTTP head
            while True:
                size = int(r.until(b"\r\n").split(b";")[0], 16)
                if size == 0:
                    return digest(bytes(got))
                got += r.take(size)
                r.take(2)
                if len(got) >= 1 << 20 and not marked:
                    marked = True
                    _mark(name)
                time.sleep(0.01 * size / 65536)  # a reader slower than the agent
        except (EOFError, OSError):
            _mark(name)
            return None
    finally:
        s.close()


def _late_body(timeout=20.0):
    """Sends a RESPMOD up to its first chunk, marks, waits for the go mark,
    sends the rest: the status of its answer, or None when there was none."""
    first, rest = respmod_parts(b"a" * 1000, b"b" * 1000, "http://origin.test/late")
    s = socket.create_connection(("127.0.0.1", ICAP_PORT), timeout=timeout)
    try:
        s.sendall(first)
        _mark("late")
        wait_mark("go", timeout)
        s.sendall(rest)
        try:
            return read_answer(_Reader(s, time.monotonic() + timeout))[0]
        except (EOFError, OSError):
            return None
    finally:
        s.close()


def _idle(timeout=20.0):
    """One OPTIONS, then idle on the connection: seconds from the go mark
    until the agent closed it (None when it did not within timeout)."""
    s = socket.create_connection(("127.0.0.1", ICAP_PORT), timeout=timeout)
    try:
        s.sendall(OPTIONS)
        read_answer(_Reader(s, time.monotonic() + timeout))
        return seconds_to_close(s, "go", timeout)
    finally:
        s.close()


def _new_client(timeout=15.0):
    """A client that comes after the stop: the answer's status line it got,
    or None."""
    return newcomer(ICAP_PORT, OPTIONS, lambda s: read_answer(_Reader(s, time.monotonic() + timeout))[0], timeout)


class Stop(unittest.TestCase):
    def test_a_stop_finishes_the_answers_under_way_and_nothing_else(self):
        box = IcapSandbox({"num_proc": "1", "num_thrd": "2"})
        self.addCleanup(box.close)
        agent = box.start_agent()
        readers = [box.sb.start_call(_slow_reader, "r%d" % i, timeout=60) for i in range(4)]
        late = box.sb.start_call(_late_body, timeout=40)
        idle = box.sb.start_call(_idle, timeout=40)
        marks = ["r0", "r1", "r2", "r3", "late", "idle"]
        wait_for(lambda: all(box.sb.exists(MARK % m) for m in marks), 30, "every client under way")
        t0 = time.monotonic()
        agent.signal(15)
        newcomer = box.sb.start_call(_new_client, timeout=30)
        box.sb.write(MARK % "go", b"")
        self.assertEqual(agent.wait(10), 0, box.dump())
        stopped = time.monotonic() - t0
        self.assertLess(stopped, 4.5, box.dump())
        self.assertEqual([r.result(30) for r in readers], [digest(pattern(SIZE))] * 4, box.dump())
        self.assertEqual(late.result(30), "ICAP/1.0 200 OK", box.dump())
        check_idle_and_newcomer(self, idle, newcomer, box.dump())


if __name__ == "__main__":
    unittest.main()
