"""A stop of tolva_http (SIGTERM) owes nothing: it accepts no new client and
begins no new request, finishes within its bound the answers under way
(four clients reading an 8 MiB object already received and judged, an
upload whose body is still coming), closes idle connections at once, cuts a
client that does not read at the bound, and then ends."""

import hashlib
import socket
import time
import unittest

from http_agent import PROXY_PORT, AgentSandbox, pattern, read_head, slow_get
from sandbox import wait_for
from stopclients import MARK, check_idle_and_newcomer, mark, newcomer, seconds_to_close, wait_mark

SIZE = 8 << 20
ORIGIN = b"http://127.0.0.1:8080"


def _reader(name, go, timeout=30.0):
    """GETs the 8 MiB object through a small receive buffer, marks once
    1 MiB of its body came, takes nothing more until the go mark, then
    reads on: (bytes of the body, their SHA256)."""
    s = slow_get("/bytes/%d" % SIZE, timeout)
    body = bytearray()
    try:
        _, length, got = read_head(s)
        body += got
        while len(body) < 1 << 20:
            body += s.recv(65536)
        mark(name)
        wait_mark(go, timeout)
        while len(body) < length:
            piece = s.recv(65536)
            if not piece:
                break
            body += piece
    except OSError:
        pass
    finally:
        s.close()
    return len(body), hashlib.sha256(body).hexdigest()


def _late_upload(timeout=30.0):
    """POSTs 2000 bytes, the second 1000 after the go mark: the answer's
    status line and body, or None when there was none."""
    s = socket.create_connection(("127.0.0.1", PROXY_PORT), timeout=timeout)
    try:
        s.sendall(b"POST %s/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n%s" % (ORIGIN, b"a" * 1000))
        mark("late")
        wait_mark("go", timeout)
        s.sendall(b"b" * 1000)
        status, length, body = read_head(s)
        while len(body) < length:
            piece = s.recv(65536)
            if not piece:
                break
            body += piece
        return status, body
    except (EOFError, OSError):
        return None
    finally:
        s.close()


def _idle(timeout=30.0):
    """One GET answered, then idle on the connection: seconds from the go
    mark until the proxy closed it (None when it did not)."""
    s = socket.create_connection(("127.0.0.1", PROXY_PORT), timeout=timeout)
    try:
        s.sendall(b"GET %s/bytes/10 HTTP/1.1\r\nHost: x\r\n\r\n" % ORIGIN)
        _, length, body = read_head(s)
        while len(body) < length:
            body += s.recv(65536)
        return seconds_to_close(s, "go", timeout)
    finally:
        s.close()


def _newcomer():
    """A client that comes after the stop: the status line it got, or None."""
    return newcomer(PROXY_PORT, b"GET %s/bytes/10 HTTP/1.1\r\nHost: x\r\n\r\n" % ORIGIN, lambda s: read_head(s)[0])


class Stop(unittest.TestCase):
    def test_a_stop_finishes_the_answers_under_way_and_nothing_else(self):
        box = AgentSandbox()
        self.addCleanup(box.close)
        box.start_origin(8080)
        agent = box.start_agent()
        readers = [box.sb.start_call(_reader, "reader-%d" % n, "go") for n in range(4)]
        # A client that takes nothing after its first MiB holds the stop
        # until the bound.
        stalled = box.sb.start_call(_reader, "stalled", "ended")
        late = box.sb.start_call(_late_upload)
        idle = box.sb.start_call(_idle)
        marks = ["reader-0", "reader-1", "reader-2", "reader-3", "stalled", "late", "idle"]
        wait_for(lambda: all(box.sb.exists(MARK % m) for m in marks), 30, "every client under way")
        t0 = time.monotonic()
        agent.signal(15)
        newcomer = box.sb.start_call(_newcomer)
        box.sb.write(MARK % "go", b"")
        self.assertEqual(agent.wait(10), 0, box.dump())
        stopped = time.monotonic() - t0
        box.sb.write(MARK % "ended", b"")
        # The drain's bound (3 s) held the stop, within the supervisor's wait
        # for its children (4 s): none was killed.
        self.assertGreater(stopped, 2.5)
        self.assertLess(stopped, 4.0, box.dump())
        self.assertFalse([line for line in box.sb.syslog() if "did not stop within" in line["msg"]])
        whole = (SIZE, hashlib.sha256(pattern(SIZE)).hexdigest())
        self.assertEqual([r.result(30) for r in readers], [whole] * 4, box.dump())
        self.assertLess(stalled.result(30)[0], SIZE)
        self.assertEqual(late.result(30), ("HTTP/1.1 200 OK", b"sha256 %s 2000" % hashlib.sha256(
            b"a" * 1000 + b"b" * 1000).hexdigest().encode()), box.dump())
        check_idle_and_newcomer(self, idle, newcomer, box.dump())


if __name__ == "__main__":
    unittest.main()
