"""The embedded server (tolva_mird, tolva_wwwi) behind a scripted front end
that writes requests as front ends that end HTTP/2 or re-frame HTTP/1 send
them: field names in lower case ("content-length: 39"). The server frames
each body by the parsed Content-Length in any case, so a body that looks
like a request is never served as one; a head it cannot frame alike with
the front end (differing lengths, a transfer coding it does not read, a bare
CR) is refused and the connection closed, so nothing after it is read as a
request; a framing name written with '_' never reaches a page as the real
one. Every sequence ends with a request that asks to close, so each exchange
is read to the server's close."""

import os
import socket
import unittest

from proxytest import read_all, start_agent, stop
from sandbox import ETC, OPT, OPT_BIN, STATE, VAR, Sandbox, wait_for

MIRD_PORT = 12221
WWWI_PORT = 18080
MIRROR = VAR + "/lib/mirror"
ROOT = OPT + "/lib/wwwi"

# 39 bytes that read as a whole request of their own.
SMUGGLED = b"GET /hidden HTTP/1.1\r\nX-Smuggled: 1\r\n\r\n"
assert len(SMUGGLED) == 39


def exchange(port, data):
    """Writes data as one front end would, then reads to the server's close:
    the answers as (status, body) in order."""
    s = socket.create_connection(("127.0.0.1", port), timeout=15)
    s.sendall(data)
    got = read_all(s)
    out = []
    while got:
        head, sep, got = got.partition(b"\r\n\r\n")
        assert sep, "an answer without its empty line: %r" % head
        lines = head.split(b"\r\n")
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            if name.lower() == b"content-length":
                length = int(value)
        out.append((int(lines[0].split(b" ")[1]), got[:length]))
        got = got[length:]
    return out


def post(path, fields, body=b""):
    return b"POST " + path + b" HTTP/1.1\r\nHost: f\r\n" + b"".join(f + b"\r\n" for f in fields) + b"\r\n" + body


def closing_get(path):
    return b"GET " + path + b" HTTP/1.1\r\nHost: f\r\nConnection: close\r\n\r\n"


class MirrorBehindAFrontEnd(unittest.TestCase):
    FILES = {MIRROR + "/update.ver": b"[update]\nversion=4.5.11\n", MIRROR + "/hidden": b"not for a smuggled request\n"}

    def setUp(self):
        self.sb = Sandbox(programs=["tolva_mird"], files=self.FILES).start()
        self.addCleanup(self.sb.close)
        self.sb.start_daemon(settings={"mird": "listen_port=%d\nsyslog_facility=\"daemon\"\n"
                                               "syslog_class=\"error:warning:debug\"\n" % MIRD_PORT})
        self.addCleanup(stop, start_agent(self.sb, "tolva_mird", MIRD_PORT))

    def test_bodies_framed_by_the_parsed_length_and_heads_refused(self):
        ver = self.FILES[MIRROR + "/update.ver"]
        tail = closing_get(b"/update.ver")
        cases = [
            # name: fields of a POST of SMUGGLED to /update.ver, the answers
            ("length in lower case", [b"content-length: 39"], [(200, ver), (200, ver)]),
            ("length as written by HTTP/1", [b"Content-Length: 39"], [(200, ver), (200, ver)]),
            ("equal lengths in two cases", [b"Content-Length: 39", b"CONTENT-LENGTH: 39"], [(200, ver), (200, ver)]),
            ("differing lengths", [b"Content-Length: 39", b"content-length: 0"], [(400, b"")]),
            ("chunked", [b"transfer-encoding: chunked"], [(501, b"")]),
            ("a bare CR", [b"X-A: a\rContent-Length: 0"], [(400, b"")]),
        ]
        for name, fields, want in cases:
            with self.subTest(name):
                got = self.sb.call(exchange, MIRD_PORT, post(b"/update.ver", fields, SMUGGLED) + tail)
                self.assertEqual(got, want)
        self.assertFalse([l for l in self.sb.syslog() if "/hidden" in l["msg"]])


class WebInterfaceBehindAFrontEnd(unittest.TestCase):
    PAGES = {
        ROOT + "/post.php": b"body=\n#!body\n",
        ROOT + "/env.php": b"#!env\n",
        ROOT + "/hidden.php": b"smuggled request served\n",
        ETC + "/certs/.keep": b"",  # made also without TLS
    }

    def setUp(self):
        self.sb = Sandbox(programs=["tolva_wwwi"], files=self.PAGES).start()
        self.addCleanup(self.sb.close)
        self.sb.start_daemon(settings={"wwwi": "listen_addr=\"127.0.0.1\"\nsyslog_facility=\"daemon\"\n"
                                               "syslog_class=\"error:warning:debug\"\nusername=\"admin\"\n"
                                               "password=\"pw:secret\"\nsession_timeout=600\n"})
        out = open(self.sb.path(STATE + "/tolva_wwwi.out"), "wb")
        try:
            p = self.sb.spawn([OPT_BIN + "/tolva_wwwi", "--no-ssl", "--port=%d" % WWWI_PORT], stdout=out, stderr=out)
        finally:
            out.close()
        self.addCleanup(stop, p)
        wait_for(lambda: p.poll() is not None or self.sb.call(self.serving), 60, "tolva_wwwi serving")
        self.assertIsNone(p.poll(), self.sb.read(STATE + "/tolva_wwwi.out").decode(errors="replace"))

    @staticmethod
    def serving():
        try:
            return bool(exchange(WWWI_PORT, closing_get(b"/env.php")))
        except OSError:
            return False

    def test_a_page_gets_the_body_its_parsed_length_frames(self):
        smuggled_as_body = SMUGGLED.replace(b"/hidden", b"/hidden.php")
        assert len(smuggled_as_body) == 43
        tail = closing_get(b"/env.php")
        for name, length in [("lower case", b"content-length: 43"), ("as written by HTTP/1", b"Content-Length: 43")]:
            with self.subTest(name):
                got = self.sb.call(exchange, WWWI_PORT, post(b"/post.php", [length], smuggled_as_body) + tail)
                self.assertEqual([status for status, _ in got], [200, 200])
                self.assertEqual(got[0][1], b"body=\n" + smuggled_as_body)
                self.assertIn(b"REQUEST_METHOD=GET\n", got[1][1])
        for name, fields, want in [("differing lengths", [b"content-length: 43", b"Content-Length: 42"], 400),
                                   ("chunked", [b"Transfer-Encoding: chunked"], 501)]:
            with self.subTest(name):
                got = self.sb.call(exchange, WWWI_PORT, post(b"/post.php", fields, smuggled_as_body) + tail)
                self.assertEqual(got, [(want, b"")])

    def test_a_framing_look_alike_never_reaches_a_page(self):
        # A page sees header fields as HTTP_ variables, '-' written '_':
        # "Content_Length" would be read there as the real length.
        get = b"GET /env.php HTTP/1.1\r\nHost: f\r\nContent_Length: 5\r\nX-Probe: p1\r\nConnection: close\r\n\r\n"
        [(status, env)] = self.sb.call(exchange, WWWI_PORT, get)
        self.assertEqual(status, 200)
        self.assertIn(b"HTTP_X_PROBE= p1\n", env)
        self.assertIn(b"\nCONTENT_LENGTH=0\n", env)
        self.assertNotIn(b"HTTP_CONTENT_LENGTH", env)


if __name__ == "__main__":
    unittest.main()
