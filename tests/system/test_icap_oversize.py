"""tolva_icap with scan_obj_max_size 1 MiB. With scan_obj_max_size_accepted,
a response beyond the limit whose header went out early (squid's body
buffer) streams on unscanned as the one answer to its request, and the
worker that served it serves the next request; nothing follows that answer
on the connection while it waits for the next request. Refusing, such a
response is broken off (its one head already out), and a request body
beyond the limit gets the page as its one answer."""

import socket
import time
import unittest

from http_agent import children
from icap_agent import ICAP_PORT, OPTIONS, IcapSandbox, _Reader, read_answer, reqmod, respmod
from squidbox import SquidCase, digest, pattern

LIMIT = {"scan_obj_max_size": "1048576", "scan_obj_max_size_accepted": "yes"}


def _answer_then_quiet(data, quiet, timeout=30.0):
    """Sends data, reads one answer, then whatever the agent sends within
    `quiet` seconds, then the answer to an OPTIONS: (answer, stray bytes,
    OPTIONS answer)."""
    s = socket.create_connection(("127.0.0.1", ICAP_PORT), timeout=timeout)
    try:
        s.sendall(data)
        r = _Reader(s, time.monotonic() + timeout)
        first = read_answer(r)
        stray = r.buf
        r.buf = b""
        end = time.monotonic() + quiet
        while time.monotonic() < end:
            s.settimeout(max(0.01, end - time.monotonic()))
            try:
                piece = s.recv(65536)
            except socket.timeout:
                break
            if not piece:
                break
            stray += piece
        s.sendall(OPTIONS)
        r.deadline = time.monotonic() + timeout
        return first, stray, read_answer(r)
    finally:
        s.close()


class OversizeAnswerEndsThere(unittest.TestCase):
    def test_no_second_header_after_the_streamed_answer(self):
        # The worker's passes go on (at least one a second) while the
        # connection waits for its next request: none of them may answer the
        # finished request again.
        box = IcapSandbox(LIMIT)
        try:
            box.start_agent()
            body = pattern(2 << 20)
            first, stray, options = box.sb.call(_answer_then_quiet, respmod(body), 2.5, timeout=60)
            self.assertEqual((first[0], digest(first[3])), ("ICAP/1.0 200 OK", digest(body)), box.dump())
            self.assertEqual(stray, b"", box.dump())
            self.assertEqual(options[0], "ICAP/1.0 200 OK")
            self.assertIn("methods", options[1])
        finally:
            box.close()


class OversizeRefused(unittest.TestCase):
    def test_one_answer_one_head(self):
        # A response beyond the limit has had its header sent ahead of the
        # verdict (the proxy's body buffer): refused, it can only be broken
        # off, never followed by a second answer inside its body.
        box = IcapSandbox({"scan_obj_max_size": "1048576"})
        self.addCleanup(box.close)
        box.start_agent()
        got, closed = box.send_and_wait_close(respmod(pattern(2 << 20)), timeout=30)
        self.assertTrue(closed, box.dump())
        self.assertTrue(got.startswith(b"ICAP/1.0 200 OK\r\n"), got[:200])
        self.assertEqual(got.count(b"ICAP/1.0 "), 1, box.dump())
        self.assertFalse(got.endswith(b"\r\n0\r\n\r\n"), "an answer that reads as complete")
        box.sb.wait_syslog(r'status="exceeded scan_obj_max_size", action="deferred"', 10)
        # Within the limit the body comes whole; a request body beyond it,
        # held until its verdict, gets the page as its one answer.
        for data, want in ((respmod(pattern(512 << 10)), None), (reqmod(pattern(2 << 20)), b"EXCEEDED")):
            answers, _ = box.icap(data, answers=1, timeout=30)
            self.assertEqual(len(answers), 1, box.dump())
            status, _, http, body, _ = answers[0]
            self.assertEqual(status, "ICAP/1.0 200 OK")
            if want:
                self.assertTrue(http.startswith(b"HTTP/1.1 403 Blocked"), http)
                self.assertIn(b"NOT SCANNED EXCEEDED OBJECT SIZE LIMIT", body)
            else:
                self.assertEqual(digest(body), digest(pattern(512 << 10)))


class OversizeRefusedBehindSquid(SquidCase):
    settings = dict(SquidCase.settings, scan_obj_max_size="1048576")

    def test_oversized_body_never_passes_whole(self):
        code, body = self.curl("/bytes/%d/refused" % (2 << 20))
        self.assertNotEqual((code, len(body)), (200, 2 << 20), self.dump())
        code, body = self.upload(pattern(2 << 20))
        self.assertEqual(code, 403, self.dump())
        self.assertIn(b"EXCEEDED OBJECT SIZE LIMIT", body)
        code, body = self.curl("/bytes/%d/within" % (512 << 10))
        self.assertEqual((code, digest(body)), (200, digest(pattern(512 << 10))), self.dump())


class OversizeBehindSquid(SquidCase):
    settings = dict(SquidCase.settings, **LIMIT)

    def test_oversized_accepted_body_streams_once(self):
        workers = children(self.box.agent.pid)
        # 64 MiB at about 16 MiB/s, well past the limit and squid's buffers.
        size = 64 << 20
        code, body = self.curl("/slow/%d/4" % size)
        self.assertEqual((code, len(body)), (200, size), self.dump())
        self.assertEqual(digest(body), digest(pattern(size)), self.dump())
        code, body = self.curl("/bytes/5000/after")
        self.assertEqual((code, body), (200, pattern(5000)), self.dump())
        self.assertEqual(children(self.box.agent.pid), workers)


if __name__ == "__main__":
    unittest.main()
