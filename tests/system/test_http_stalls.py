"""tolva_http stays available: with a daemon that never answers, each
pending scan ends after timeout_scan as not scanned (the block page, which
names why no verdict came, as for a daemon that closes, errs or answers
garbage), the
process keeps its descriptors flat and keeps accepting over more stalled
scans than it has slots (the stop signal with stalled scans is in
test_http_supervisor.py); clients that
trickle their request heads, or their bodies after a whole head, a byte a
second (twice as many as the slots) cannot keep an honest curl out for
longer than the bound plus a few seconds; a client that takes none of
its answer for timeout_client seconds is closed, one that pauses for less
between the parts it takes gets all of it."""

import hashlib
import os
import select
import socket
import time
import unittest

from http_agent import PROXY_PORT, AgentCase, children, pattern, read_head, slow_get
from sandbox import wait_for

ORIGIN = "http://127.0.0.1:8080"
SLOTS = 1024 // 20  # one process, one worker


def _many_requests(n, request, bound):
    """Sends the request on n connections at once; the answers, each read
    until the proxy closes (or the bound)."""
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", PROXY_PORT), timeout=5)
        s.sendall(request)
        s.setblocking(False)
        socks.append(s)
    answers = {s: b"" for s in socks}
    deadline = time.monotonic() + bound
    open_ = set(socks)
    while open_ and time.monotonic() < deadline:
        r, _, _ = select.select(list(open_), [], [], 0.2)
        for s in r:
            piece = s.recv(65536)
            if piece:
                answers[s] += piece
            else:
                open_.discard(s)
    for s in socks:
        s.close()
    return [answers[s] for s in socks], len(open_)


def _trickle(n, seconds, body=False):
    """n clients send a request head (or, with body, a whole head and then
    its body) one byte a second and come back when closed, for the given
    time; how many connections were made."""
    if body:
        whole = b"POST " + ORIGIN.encode() + b"/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"
        head = b"b" * 1000
    else:
        whole = b""
        head = b"GET " + ORIGIN.encode() + b"/bytes/10 HTTP/1.1\r\nHost: x\r\n" + b"X-Pad: " + b"a" * 200 + b"\r\n\r\n"
    made = 0

    def connect():
        nonlocal made
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", PROXY_PORT))
        made += 1
        return [s, 0, whole]

    clients = [connect() for _ in range(n)]
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        tick = time.monotonic()
        for c in clients:
            try:
                piece = c[2] + head[c[1]:c[1] + 1]
                if c[0].send(piece) == len(piece):
                    c[1] += 1
                    c[2] = b""
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                c[0].close()
                c[:] = connect()
        # A closed connection reads as the end of its stream.
        r, _, _ = select.select([c[0] for c in clients], [], [], 0)
        for c in clients:
            if c[0] in r:
                try:
                    gone = c[0].recv(4096) == b""
                except OSError:
                    gone = True
                if gone:
                    c[0].close()
                    c[:] = connect()
        time.sleep(max(0.0, 1.0 - (time.monotonic() - tick)))
    for c in clients:
        c[0].close()
    return made


def _proxy_side_open(port):
    """Whether the proxy's end of the connection from the client's port is
    still established (the sandbox's network as its first process sees it)."""
    with open("/proc/1/net/tcp") as f:
        for line in f.readlines()[1:]:
            local, remote, state = line.split()[1:4]
            if local.endswith(":%04X" % PROXY_PORT) and remote.endswith(":%04X" % port):
                return state == "01"
    return False


def _paced_reader(size, pauses, stop, bound):
    """GETs /bytes/size through the proxy on a small receive buffer: after
    each MiB of the body it pauses for the next of pauses (seconds); with
    stop, after the first MiB it takes nothing until the proxy closed its
    end. Then it reads to the end: (body bytes, sha256 of them, seconds
    from the stop to the proxy's close or None)."""
    s = slow_get("/bytes/%d" % size, bound)
    body = bytearray()
    try:
        body = bytearray(read_head(s)[2])
        pauses, closed_after, mark = list(pauses), None, 1 << 20
        while True:
            if len(body) >= mark and (stop or pauses):
                if stop:
                    stop, started = False, time.monotonic()
                    wait_for(lambda: not _proxy_side_open(s.getsockname()[1]), bound, "the proxy's close")
                    closed_after = time.monotonic() - started
                else:
                    time.sleep(pauses.pop(0))
                mark += 1 << 20
            piece = s.recv(min(65536, mark - len(body)) if stop or pauses else 65536)
            if not piece:
                break
            body += piece
        return len(body), hashlib.sha256(body).hexdigest(), closed_after
    except (EOFError, OSError):
        return len(body), None, None
    finally:
        s.close()


class TestStalls(AgentCase):
    settings = {"num_thrd": "1", "timeout_scan": "2", "timeout_client": "3"}

    def tearDown(self):
        self.box.sb.daemon.set_control("")

    def child_fds(self):
        child = wait_for(lambda: children(self.box.agent.pid), 10, "the agent's child")[0]
        return len(os.listdir("/proc/%d/fd" % child))

    def test_not_scanned_page_names_its_cause(self):
        # The page says why no verdict came, as the error log line does.
        cases = (
            ("never=1\n", b"Cannot scan: not scanned (timeout)"),
            ("close=1\n", b"Cannot scan: Daemon closed connection"),
            ("error=scanner <b>busy</b>\n", b"Cannot scan: scanner &lt;b&gt;busy&lt;/b&gt;"),
            ("short_hop=1\n", b"Invalid response: code 5, 47 bytes"),
            ("huge_answer=1\n", b"Cannot scan: Invalid response: Length word"),
        )
        for i, (control, cause) in enumerate(cases):
            with self.subTest(control=control):
                self.box.sb.daemon.set_control(control + "fault_on=hop\n")
                code, body, rc, err = self.box.curl(ORIGIN + "/bytes/%d" % (100 + i))
                self.assertEqual((rc, code), (0, 403), err + self.box.dump())
                self.assertIn(b"<html>NOT SCANNED " + cause, body)
                self.assertNotIn(pattern(100 + i), body)
        self.box.sb.daemon.set_control("")
        code, body, rc, err = self.box.curl(ORIGIN + "/bytes/100")
        self.assertEqual((code, body), (200, pattern(100)), err)

    def test_silent_daemon_blocks_as_not_scanned_and_keeps_accepting(self):
        code, body, rc, err = self.box.curl(ORIGIN + "/bytes/100")
        self.assertEqual((code, body), (200, pattern(100)), err)
        before = self.child_fds()
        self.box.sb.daemon.set_control("never=1\nfault_on=hop\n")
        # More stalled scans than slots: each ends after the bound, and the
        # ones that waited for a slot get theirs.
        request = b"GET " + ORIGIN.encode() + b"/bytes/100 HTTP/1.1\r\nHost: x\r\n\r\n"
        started = time.monotonic()
        answers, unanswered = self.box.sb.call(_many_requests, SLOTS + 9, request, 20, timeout=40)
        self.assertEqual(unanswered, 0)
        for a in answers:
            self.assertTrue(a.startswith(b"HTTP/1.1 403 Blocked\r\n"), a[:200])
            self.assertIn(b"<html>NOT SCANNED", a)
        self.assertLess(time.monotonic() - started, 12)
        self.assertLessEqual(self.child_fds(), before)
        self.box.sb.daemon.set_control("")
        code, body, rc, err = self.box.curl(ORIGIN + "/bytes/100")
        self.assertEqual((code, body), (200, pattern(100)), err + self.box.dump())

    def test_trickling_heads_and_bodies_cannot_keep_a_client_out(self):
        for body in (False, True):
            with self.subTest(body=body):
                idle_fds = self.child_fds()
                call = self.box.sb.start_call(_trickle, 2 * SLOTS, 9, body)
                try:
                    # Every slot is taken by a trickling client before curl comes.
                    wait_for(lambda: self.child_fds() >= idle_fds + SLOTS, 10, "the slots taken")
                    started = time.monotonic()
                    code, got, rc, err = self.box.curl(ORIGIN + "/bytes/1000", "--max-time", "15")
                    waited = time.monotonic() - started
                    self.assertEqual((rc, code, got), (0, 200, pattern(1000)), err + self.box.dump())
                    # A body's slot is offered a second after its connect
                    # to the origin, which a head's is not waiting for.
                    self.assertLess(waited, 3 + (4 if body else 2))
                finally:
                    made = call.result(30)
                self.assertGreater(made, 2 * SLOTS)  # the proxy closed some to make room
                # (a kept daemon connection and a server connection may stay)
                wait_for(lambda: self.child_fds() < idle_fds + 5, 10, "the slots let go")

    def test_a_client_that_takes_none_of_its_answer_is_closed_after_the_bound(self):
        size = 8 << 20
        stopped = self.box.sb.start_call(_paced_reader, size, [], True, 20)
        paused = self.box.sb.start_call(_paced_reader, size, [1.5, 1.5, 1.5], False, 20)
        length, _, closed_after = stopped.result(40)
        self.assertIsNotNone(closed_after, self.box.dump())
        self.assertLess(length, size)
        # timeout_client (3) after the last byte it took, counted in whole
        # seconds of the agent's clock.
        self.assertGreater(closed_after, 2.5)
        self.assertLess(closed_after, 9)
        self.assertEqual(paused.result(40), (size, hashlib.sha256(pattern(size)).hexdigest(), None), self.box.dump())


if __name__ == "__main__":
    unittest.main()
