"""tolva_http's message framing with curl: interim answers (100, 103) that
neither end the connection nor count as the response, a Transfer-Encoding
whose last coding is not chunked (the length frames the body), a body that
the origin's close cuts short (never judged nor delivered as a whole), and
a spool whose scan is still pending when its slot closes, with a daemon that
rewrites the object late, and a chunked answer to an HTTP/1.0 client (which
reads no chunks) sent as its plain bytes and ended by the close, scanned,
streamed as events or passed through whitelisted."""

import gzip
import hashlib
import socket
import time
import unittest

from http_agent import PROXY_PORT, AgentCase, _can_connect, pattern, serve_raw
from sandbox import ETC, wait_for

ORIGIN = "http://127.0.0.1:8080"
RAW_PORT = 8095


def delivered_whole(out):
    """Whether a client that reads to the close takes these bytes for a whole
    200 answer: its length all there, its last chunk there, or a body that
    only the close ends."""
    head, sep, body = out.partition(b"\r\n\r\n")
    if not sep or not head.startswith(b"HTTP/1.1 200 "):
        return False
    fields = {l.split(b":", 1)[0].strip().lower(): l.split(b":", 1)[1].strip()
              for l in head.split(b"\r\n")[1:] if b":" in l}
    if b"content-length" in fields:
        return len(body) >= int(fields[b"content-length"])
    if b"chunked" in fields.get(b"transfer-encoding", b"").lower():
        return body.endswith(b"0\r\n\r\n")
    return True


def _slot_closed_while_scanning(request):
    """Sends a request and closes the connection once the proxy has surely
    asked the daemon (nothing arrives while the late scan runs: the daemon
    answers 4 s after it read the object, and a loaded machine may take a
    while to hand the request over)."""
    s = socket.create_connection(("127.0.0.1", PROXY_PORT), timeout=5)
    s.sendall(request)
    s.settimeout(2.0)
    try:
        got = s.recv(100)
    except socket.timeout:
        got = b""
    s.close()
    return got


def _http10_get(url, headers):
    """A GET of url through the proxy by http.client as an HTTP/1.0 client:
    (status, the answer's Transfer-Encoding or None, the body read to the
    close)."""
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", PROXY_PORT, timeout=10)
    conn._http_vsn, conn._http_vsn_str = 10, "HTTP/1.0"
    try:
        conn.request("GET", url, headers=headers)
        r = conn.getresponse()
        return r.status, r.getheader("Transfer-Encoding"), r.read()
    finally:
        conn.close()


def _events(count, size):
    """The body of the origin's /framed-events/chunked/count/size/MS."""
    return b"".join(b"id: %d\ndata: event %d %s\n\n" % (n, n, b"x" * size) for n in range(1, count + 1))


class TestFraming(AgentCase):
    settings = {"num_thrd": "1"}

    def test_interim_answers(self):
        # The client asked for a close: the interim answer must not end it.
        code, body, rc, err = self.box.curl(ORIGIN + "/early/5000", "-H", "Connection: close", "-D", "/run/sandbox/h")
        self.assertEqual((rc, code, body), (0, 200, pattern(5000)), err + self.box.dump())
        head = self.box.sb.read("/run/sandbox/h")
        self.assertTrue(head.startswith(b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"), head)
        self.assertNotIn(b"Connection: close", head.split(b"\r\n\r\n")[0])

        self.box.sb.write("/run/sandbox/up.bin", pattern(3000))
        code, body, rc, err = self.box.curl(ORIGIN + "/upload", "-H", "Connection: close", "-H",
                                            "Expect: 100-continue", "--expect100-timeout", "0.2",
                                            "--data-binary", "@/run/sandbox/up.bin")
        self.assertEqual((rc, code), (0, 200), err + self.box.dump())
        self.assertTrue(body.startswith(b"sha256 ") and body.endswith(b" 3000"), body)

        # Kept alive, the next request on the connection pairs with its own
        # response, not with the one the interim answer preceded.
        request = b"GET %s/early/10 HTTP/1.1\r\nHost: x\r\n\r\nGET %s/bytes/7 HTTP/1.1\r\nHost: x\r\n\r\n" % (
            ORIGIN.encode(), ORIGIN.encode())
        out, still_open = self.box.exchange_until(request, pattern(7), 2)
        self.assertEqual(out.count(b"HTTP/1.1 200 OK"), 2, out)
        self.assertTrue(out.endswith(b"\r\n\r\n" + pattern(7)), out)
        self.assertTrue(still_open)

    def test_transfer_coding_without_chunked(self):
        code, body, rc, err = self.box.curl(ORIGIN + "/te-gzip/5000", "--tr-encoding", "-D", "/run/sandbox/h")
        self.assertEqual((rc, code), (0, 200), err + self.box.dump())
        self.assertEqual(body, pattern(5000))
        self.assertIn(b"Transfer-Encoding: gzip, chunked\r\n", self.box.sb.read("/run/sandbox/h"))
        # An HTTP/1.0 client cannot take chunks: the close ends the body.
        out = self.box.exchange(b"GET %s/te-gzip/3000 HTTP/1.0\r\n\r\n" % ORIGIN.encode())
        head, _, body = out.partition(b"\r\n\r\n")
        self.assertIn(b"Transfer-Encoding: gzip\r\n", head + b"\r\n")
        self.assertEqual(gzip.decompress(body), pattern(3000))
        # A request body without a chunked end has no end to find.
        out = self.box.exchange(b"POST %s/upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc"
                                % ORIGIN.encode())
        self.assertTrue(out.startswith(b"HTTP/1.1 400 Bad Request\r\n"), out[:200])

    def test_a_body_the_close_cuts_short_is_never_delivered_whole(self):
        # The origin closes before the body its head framed has come: what
        # came is no object, so it is neither judged as one nor delivered
        # as a whole answer; curl must see the cut, and an HTTP/1.0 client
        # (which takes a body that the close ends) must get no 200 at all.
        chunks = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        answers = (
            ("by length", b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + pattern(50000)),
            ("by length, spliced", b"HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\n\r\n" + pattern(1500000)),
            ("between chunks", chunks + b"1000\r\n" + pattern(4096) + b"\r\n"),
            ("inside a chunk", chunks + b"1000\r\n" + pattern(4096) + b"\r\n2000\r\n" + pattern(4096)),
        )
        for name, answer in answers:
            for client in ("curl", "HTTP/1.0"):
                with self.subTest(framing=name, client=client):
                    url = "http://127.0.0.1:%d/cut/%s/%s" % (RAW_PORT, name.replace(" ", "-").replace(",", ""),
                                                             client.replace("/", ""))
                    server = self.box.sb.start_call(serve_raw, RAW_PORT, [b"", answer])
                    wait_for(lambda: self.box.sb.call(_can_connect, "127.0.0.1", RAW_PORT), 10, "the raw origin")
                    if client == "curl":
                        code, body, rc, err = self.box.curl(url)
                        self.assertFalse(rc == 0 and code == 200, (code, len(body), err))
                    else:
                        out = self.box.exchange(b"GET %s HTTP/1.0\r\n\r\n" % url.encode())
                        self.assertFalse(delivered_whole(out), out[:300])
                    server.result(30)
                    self.assertEqual([h for h in self.box.hops() if url in str(h["items"])], [])

    def test_an_http10_client_gets_a_chunked_answer_unchunked(self):
        # The origin answers chunked whatever the request's version; a
        # client of HTTP/1.0 takes chunk framing for body bytes.
        rows = (
            ("/chunked/5000", {}, pattern(5000)),
            ("/chunked/300000/4096", {}, pattern(300000)),
            ("/chunked/20000/700", {"Connection": "keep-alive"}, pattern(20000)),
            ("/framed-events/chunked/5/100/1", {"Accept": "text/event-stream"}, _events(5, 100)),
        )

        def check_rows(label):
            for path, headers, want in rows:
                with self.subTest(path=path, client="http.client", to=label):
                    status, te, body = self.box.sb.call(_http10_get, ORIGIN + path, headers)
                    self.assertEqual((status, te), (200, None), self.box.dump())
                    self.assertEqual(hashlib.sha256(body).hexdigest(), hashlib.sha256(want).hexdigest())
                with self.subTest(path=path, client="curl --http1.0", to=label):
                    args = [a for k, v in headers.items() for a in ("-H", "%s: %s" % (k, v))]
                    code, body, rc, err = self.box.curl(ORIGIN + path, "--http1.0", "--raw", "-D", "/run/sandbox/h",
                                                        *args)
                    self.assertEqual((rc, code), (0, 200), err + self.box.dump())
                    self.assertNotIn(b"transfer-encoding", self.box.sb.read("/run/sandbox/h").lower())
                    self.assertEqual(hashlib.sha256(body).hexdigest(), hashlib.sha256(want).hexdigest())

        check_rows("scanned")
        # An HTTP/1.1 client still gets the chunks.
        code, body, rc, err = self.box.curl(ORIGIN + "/chunked/5000", "--raw", "-D", "/run/sandbox/h")
        self.assertIn(b"Transfer-Encoding: chunked\r\n", self.box.sb.read("/run/sandbox/h"))
        self.assertTrue(body.endswith(b"\r\n0\r\n\r\n") and len(body) > 5000, body[-40:])
        # A whitelisted answer passes unscanned, but unchunked all the same.
        self.box.sb.write(ETC + "/http/whitelist_url", "127.0.0.1:8080/*\n")
        try:
            self.box.restart_agent(self.settings)
            check_rows("passed through")
        finally:
            self.box.sb.write(ETC + "/http/whitelist_url", "")
            self.box.restart_agent(self.settings)

    def test_pending_scan_keeps_its_own_spool(self):
        # The daemon reads the marked object at once but cleans it 4 s
        # later; meanwhile its client has gone and a slow download (3 s)
        # reuses the slot. The late rewrite must not land in the new object.
        self.box.sb.daemon.set_control("late_ms=4000\n")
        try:
            got = self.box.sb.call(_slot_closed_while_scanning,
                                   b"GET %s/marked/1000 HTTP/1.1\r\nHost: x\r\n\r\n" % ORIGIN.encode())
            self.assertEqual(got, b"")
            started = time.monotonic()
            code, body, rc, err = self.box.curl(ORIGIN + "/slow/100000/3")
            self.assertGreater(time.monotonic() - started, 1.5)
            self.assertEqual((rc, code), (0, 200), err + self.box.dump())
            self.assertEqual(body, pattern(100000))
        finally:
            self.box.sb.daemon.set_control("")
        # The daemon logs a request once it has answered it.
        hops = wait_for(lambda: [h for h in self.box.hops() if "marked" in str(h["items"])], 20, "the late answer")
        self.assertEqual(len(hops), 1)


if __name__ == "__main__":
    unittest.main()
