"""Event streams (text/event-stream) through squid and tolva_icap: a client
that asks for a stream (Accept: text/event-stream) gets the answer's header
at once and each batch of whole events as soon as it is judged, every
batch judged with the stream before it; an infected event ends the stream
before it, and an endless stream keeps the agent's spool bounded. A
client that did not ask gets the object judged whole, as any other."""

import hashlib
import socket
import time
import unittest

from squidbox import EICAR, ORIGIN_PORT, SQUID_PORT, SquidCase

# What the agent keeps of a delivered stream to judge again with what follows.
HISTORY = 65536


def _fetch(path, accept, seconds):
    """GET through squid, reading for at most `seconds`: (status, [(seconds
    since the request, bytes)] of the body as its chunks came, whether the
    body ended with its last chunk)."""
    s = socket.create_connection(("127.0.0.1", SQUID_PORT), timeout=seconds + 5)
    start = time.monotonic()
    s.sendall(b"GET http://127.0.0.1:%d%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n" % (
        ORIGIN_PORT, path.encode(), ORIGIN_PORT, b"Accept: text/event-stream\r\n" if accept else b""))
    buf, head, pieces, ended = b"", None, [], False
    while not ended and time.monotonic() - start < seconds:
        s.settimeout(max(0.01, seconds - (time.monotonic() - start)))
        try:
            got = s.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            got = b""
        if not got:
            break
        buf += got
        if head is None:
            if b"\r\n\r\n" not in buf:
                continue
            head, _, buf = buf.partition(b"\r\n\r\n")
            pieces.append((time.monotonic() - start, b""))
            chunked = b"chunked" in head.lower()
        if not chunked:
            pieces.append((time.monotonic() - start, buf))
            buf = b""
            continue
        while b"\r\n" in buf:
            line, _, rest = buf.partition(b"\r\n")
            size = int(line.split(b";")[0], 16)
            if size == 0:
                ended = True
                break
            if len(rest) < size + 2:
                break
            pieces.append((time.monotonic() - start, rest[:size]))
            buf = rest[size + 2:]
    s.close()
    status = int(head.split(b" ")[1]) if head else 0
    if head is not None and not chunked:
        ended = b"content-length" in head.lower()
    return status, pieces, ended


def events_in(data):
    return [e for e in data.split(b"\n\n") if e]


def event(n, size):
    return b"id: %d\ndata: event %d %s" % (n, n, b"x" * size)


class EventsBehindSquid(SquidCase):
    def fetch(self, path, accept=True, seconds=10):
        return self.box.sb.call(_fetch, path, accept, seconds, timeout=seconds + 20)

    def scans_of(self, path):
        return [h["extra"]["fd"] for h in self.box.hops() if h["items"].get("display", "").endswith(path)]

    def test_a_stream_comes_event_by_event_each_batch_judged_with_what_came_before(self):
        path = "/events/8/10/300/batches"
        status, pieces, ended = self.fetch(path)
        self.assertEqual(status, 200, self.dump())
        data = b"".join(p for _, p in pieces)
        self.assertEqual(events_in(data), [event(n, 10) for n in range(1, 9)], self.dump())
        self.assertTrue(ended, self.dump())
        # The header came with the first event, long before the stream's end,
        # and the events one by one as the origin sent them.
        first = next(t for t, p in pieces if p)
        self.assertLess(first, 1.5, pieces)
        arrivals = [t for t, p in pieces for _ in events_in(p)]
        self.assertGreater(arrivals[-1] - arrivals[0], 1.5, pieces)
        # Every scan held the stream from its start: each batch was judged
        # with the events before it.
        scans = self.scans_of(path)
        self.assertGreater(len(scans), 3, self.dump())
        for fd in scans:
            self.assertEqual(fd["sha256"], hashlib.sha256(data[:fd["size"]]).hexdigest(), scans)
        self.assertEqual(scans[-1]["size"], len(data))

    def test_a_stream_not_asked_for_is_judged_whole(self):
        path = "/events/6/10/200/whole"
        status, pieces, ended = self.fetch(path, accept=False)
        self.assertEqual((status, ended), (200, True), self.dump())
        data = b"".join(p for _, p in pieces)
        self.assertEqual(events_in(data), [event(n, 10) for n in range(1, 7)])
        # Nothing before the origin's end: one scan of the whole object.
        self.assertGreater(next(t for t, p in pieces if p), 1.0, pieces)
        self.assertEqual([fd["size"] for fd in self.scans_of(path)], [len(data)], self.dump())

    def test_an_infected_event_ends_the_stream_before_it(self):
        path = "/events/6/10/300/eicar4/asked"
        status, pieces, ended = self.fetch(path)
        data = b"".join(p for _, p in pieces)
        self.assertEqual(status, 200, self.dump())
        self.assertNotIn(EICAR, data)
        self.assertFalse(ended, self.dump())
        self.assertEqual(events_in(data), [event(n, 10) for n in range(1, 4)], self.dump())
        # Its URL is remembered: the next request gets the block page.
        status, pieces, _ = self.fetch(path)
        self.assertEqual(status, 403, self.dump())
        self.assertIn(b"block-list of TOLVA_ICAP", b"".join(p for _, p in pieces))
        # Not asked for, the stream is one object: refused whole.
        status, pieces, _ = self.fetch("/events/6/10/100/eicar4/whole", accept=False)
        self.assertEqual(status, 403, self.dump())
        self.assertIn(b'virus="EICAR-Test-File"', b"".join(p for _, p in pieces))

    def test_an_endless_stream_keeps_the_spool_bounded(self):
        path = "/events/0/2000/4/endless"
        status, pieces, _ = self.fetch(path, seconds=3)
        self.assertEqual(status, 200, self.dump())
        data = b"".join(p for _, p in pieces)
        got = events_in(data)
        got = got[:-1] if not data.endswith(b"\n\n") else got
        self.assertEqual(got, [event(n, 2000) for n in range(1, len(got) + 1)])
        self.assertGreater(len(data), 8 * HISTORY, "too little came to show a bound")
        sizes = [fd["size"] for fd in self.scans_of(path)]
        self.assertLess(max(sizes), 3 * HISTORY, sizes)


if __name__ == "__main__":
    unittest.main()
