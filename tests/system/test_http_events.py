"""tolva_http and text/event-stream answers (Server-Sent Events): the header
goes out at once and each event follows once it is whole and scanned, at
the default transfer_delay 0 and with deferred sending; the spool of an
endless stream holds only the events not yet delivered; an infected event
ends the stream before it (or anything after it, or judged with it)
reaches the client; chromium's EventSource gets the events through the
proxy."""

import os
import socket
import time
import unittest

from http_agent import EICAR, PROXY_PORT, AgentCase, children
from sandbox import installed, needs_peers, wait_for

ORIGIN = "http://127.0.0.1:8080"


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

    @needs_peers(chromium=installed("chromium"))
    def test_chromium_event_source(self):
        profile = "/run/sandbox/chromium"
        os.makedirs(self.box.sb.path(profile), exist_ok=True)
        r = self.box.sb.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                             "--user-data-dir=" + profile, "--proxy-server=http://127.0.0.1:%d" % PROXY_PORT,
                             "--proxy-bypass-list=<-loopback>", "--virtual-time-budget=8000", "--dump-dom",
                             ORIGIN + "/sse.html"], timeout=90, env={"HOME": profile})
        dom = r.stdout.decode(errors="replace")
        for n in range(1, 6):
            self.assertIn("got event %d" % n, dom, dom + r.stderr.decode(errors="replace")[-2000:])
        self.assertTrue(any("/events/5/10/100" in str(h["items"]) for h in self.box.hops()))


if __name__ == "__main__":
    unittest.main()
