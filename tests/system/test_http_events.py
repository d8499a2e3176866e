"""tolva_http and text/event-stream answers (Server-Sent Events): to a
client that asked for a stream (Accept: text/event-stream) the header goes
out at once and each event follows once it is whole and scanned, at the
default transfer_delay 0 and with deferred sending, each batch judged with
the stream before it; any other client gets the answer judged whole (a
gzip download served with that type: a real engine finds what it holds);
a finite stream, chunked or with a length, delivers its last event and its
end every time; the spool of an endless stream stays within its bound; an
infected event ends the stream before it (or anything after it, or judged
with it) reaches the client; chromium's EventSource gets the events
through the proxy, the last one of a finite stream too."""

import hashlib
import http.client
import os
import socket
import time
import unittest

from engine import clamscan, keeping
from http_agent import EICAR, PROXY_PORT, AgentCase, children, chromium_dom
from sandbox import installed, needs_peers, wait_for

ORIGIN = "http://127.0.0.1:8080"


def _fetch_many(path, times, accept, bound):
    """GETs path `times` times on one kept connection through the proxy,
    each answer read to its end: [(status, body)], or the error that ended
    the run (a stream whose end never came)."""
    c = http.client.HTTPConnection("127.0.0.1", PROXY_PORT, timeout=bound)
    got = []
    try:
        for _ in range(times):
            c.request("GET", ORIGIN + path, headers={"Accept": accept} if accept else {})
            r = c.getresponse()
            got.append((r.status, r.read()))
        return got
    except (OSError, http.client.HTTPException) as e:
        return got + [repr(e)]
    finally:
        c.close()


def _read_events(path, want, bound):
    """Reads an event stream through the proxy until `want` events came
    (or the bound): the bytes after the header, and whether the proxy
    closed the connection."""
    s = socket.create_connection(("127.0.0.1", PROXY_PORT), timeout=bound)
    try:
        s.sendall(b"GET %s%s HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n" % (ORIGIN.encode(), path))
        out = b""
        deadline = time.monotonic() + bound
        while out.count(b"\n\n") - 1 < want and time.monotonic() < deadline:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                piece = s.recv(65536)
            except socket.timeout:
                break
            if not piece:
                return out, True
            out += piece
        return out, False
    finally:
        s.close()


def _spool_sizes(pid):
    """The sizes of the deleted files (the spools) the process holds."""
    sizes = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        path = "/proc/%d/fd/%s" % (pid, fd)
        try:
            if os.readlink(path).endswith("(deleted)"):
                sizes.append(os.stat(path).st_size)
        except OSError:
            pass
    return sizes


class TestEventStreams(AgentCase):
    settings = {"num_thrd": "1"}

    def test_events_go_out_as_they_come(self):
        # Deferred sending (transfer_delay) holds back no event either.
        try:
            for delay in (None, "30"):
                with self.subTest(transfer_delay=delay):
                    if delay:
                        self.box.restart_agent(dict(self.settings, transfer_delay=delay))
                    out, closed = self.box.sb.call(_read_events, b"/events/0/10/200", 3, 8, timeout=30)
                    head, _, events = out.partition(b"\r\n\r\n")
                    self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), out[:300] + self.box.dump().encode())
                    self.assertIn(b"Content-Type: text/event-stream", head)
                    self.assertIn(b"Transfer-Encoding: chunked", head)
                    self.assertFalse(closed)
                    # Whole events, in order, each in chunks of whole events.
                    for n in (1, 2, 3):
                        self.assertIn(b"id: %d\ndata: event %d xxxxxxxxxx\n\n" % (n, n), events)
        finally:
            self.box.restart_agent(self.settings)

    def test_endless_stream_keeps_a_small_spool(self):
        # About 4 MB over 4 s: the spool holds only what waits for its scan.
        call = self.box.sb.start_call(_read_events, b"/events/0/20000/20", 180, 30)
        worker = wait_for(lambda: children(self.box.agent.pid), 10, "the worker")[0]
        largest = 0
        # Sampled while the stream runs (about 4 s of its events).
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            largest = max([largest] + _spool_sizes(worker))
        out, closed = call.result(40)
        self.assertGreaterEqual(out.count(b"\n\n") - 1, 180, out[-200:])
        # At most the events that may wait (1 MiB), one read and one event.
        self.assertLess(largest, (1 << 20) + 30000)

    def test_infected_event_ends_the_stream(self):
        out, closed = self.box.sb.call(_read_events, b"/events/6/10/100/eicar3", 6, 15, timeout=30)
        # The events that waited together are judged together: the ones
        # scanned before the infected one arrived went out.
        self.assertIn(b"data: event 1 ", out)
        self.assertNotIn(EICAR, out)
        self.assertNotIn(b"data: event 4 ", out)
        self.assertTrue(closed)

    def hops_of(self, path, since=0):
        return [h for h in self.box.hops()[since:] if h["items"].get("display", "").endswith(path)]

    def test_finite_streams_deliver_their_last_event_and_their_end(self):
        # Ten events a millisecond apart: the last ones come while the ones
        # before them are still being sent (large ones at every fetch).
        for framing, size, times in (("chunked", 2000, 20), ("length", 2000, 20), ("chunked", 100000, 5),
                                     ("length", 100000, 5)):
            with self.subTest(framing=framing, size=size):
                events = b"".join(b"id: %d\ndata: event %d %s\n\n" % (n, n, b"x" * size) for n in range(1, 11))
                path = "/framed-events/%s/10/%d/1" % (framing, size)
                got = self.box.sb.call(_fetch_many, path, times, "text/event-stream", 10, timeout=300)
                self.assertEqual(got, [(200, events)] * times, self.box.dump())
                # Each batch was judged with the events before it: the last
                # scans saw the whole stream.
                whole = [h for h in self.hops_of(path) if h["extra"]["fd"].get("sha256") == hashlib.sha256(events).hexdigest()]
                self.assertGreaterEqual(len(whole), times)

    def test_only_a_client_that_asks_for_a_stream_gets_one(self):
        events = b"".join(b"id: %d\ndata: event %d %s\n\n" % (n, n, b"x" * 10) for n in range(1, 6))
        path = "/framed-events/length/5/10/100"
        for accept, stream in (("text/event-stream", True), ("text/html, Text/Event-Stream;q=0.9", True),
                               ("*/*", False), (None, False), ("text/plain", False)):
            with self.subTest(accept=accept):
                before = len(self.box.hops())
                got = self.box.sb.call(_fetch_many, path, 1, accept, 10, timeout=30)
                self.assertEqual(got, [(200, events)], self.box.dump())
                hops = self.hops_of(path, before)
                # Events 100 ms apart make several batches; a whole object one scan.
                self.assertTrue(len(hops) > 1 if stream else len(hops) == 1, hops)

    @needs_peers(clamscan=installed("clamscan"))
    def test_a_gzip_download_served_as_a_stream_is_judged_whole(self):
        # The file's first piece ends with an empty line (in its gzip
        # header's comment), the rest follows 300 ms later: judged piece by
        # piece alone, neither piece holds a gzip member an engine reads.
        sb = self.box.sb
        proxy = "http://127.0.0.1:%d" % PROXY_PORT
        path = "/gzip-events/300"
        clients = (
            ("curl", ["curl", "-sS", "-o", "/run/sandbox/got", "-x", proxy, ORIGIN + path], False),
            ("wget", ["wget", "-q", "-O", "/run/sandbox/got", "-e", "use_proxy=yes", "-e",
                      "http_proxy=" + proxy, ORIGIN + path], False),
            ("python requests", ["python3", "-c", "import requests, sys; open('/run/sandbox/got', 'wb').write("
                                 "requests.get(sys.argv[1], proxies={'http': sys.argv[2]}).content)",
                                 ORIGIN + path, proxy], False),
            ("curl asking for a stream", ["curl", "-sS", "-o", "/run/sandbox/got", "-H", "Accept: text/event-stream",
                                          "-x", proxy, ORIGIN + path], True),
        )
        with keeping(sb):
            for name, argv, stream in clients:
                with self.subTest(client=name):
                    before = len(self.box.hops())
                    r = sb.run(argv, timeout=30)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    hops = self.hops_of(path, before)
                    self.assertTrue(len(hops) > 1 if stream else len(hops) == 1, hops)
                    # The stand-in reads no gzip: the file came whole. The
                    # last scan was handed all of it, in which a real engine
                    # finds the EICAR test file.
                    got = sb.read("/run/sandbox/got")
                    self.assertEqual(hashlib.sha256(got).hexdigest(), hops[-1]["extra"]["fd"]["sha256"])
                    r = clamscan(sb, hops[-1]["extra"]["kept"])
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)

    @needs_peers(chromium=installed("chromium"))
    def test_chromium_event_source(self):
        dom, err = chromium_dom(self.box, ORIGIN + "/sse.html")
        for n in range(1, 6):
            self.assertIn("got event %d" % n, dom, dom + err)
        self.assertTrue(any("/events/5/10/100" in str(h["items"]) for h in self.box.hops()))

    @needs_peers(chromium=installed("chromium"))
    def test_chromium_event_source_gets_a_finite_streams_last_event(self):
        dom, err = chromium_dom(self.box, ORIGIN + "/sse-finite.html")
        for framing in ("chunked", "length"):
            for n in range(1, 11):
                self.assertIn("%s got event %d\n" % (framing, n), dom, dom + err)
            # The stream's end reached the page (its EventSource then closed).
            self.assertIn("%s closed" % framing, dom)


if __name__ == "__main__":
    unittest.main()
