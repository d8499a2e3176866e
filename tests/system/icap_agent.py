"""Helpers of the ICAP agent's system tests: a sandbox with the stand-in
daemon and tolva_icap, and a small ICAP client that runs inside it and reads
whole answers (header, encapsulated HTTP header, chunked body)."""

import os
import socket
import time

from agentbox import ListeningAgentBox, section_text
from agentbox import can_connect as _can_connect
from sandbox import OPT_BIN, Sandbox

AGENT = OPT_BIN + "/tolva_icap"
ICAP_PORT = 1344
EICAR = (b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*")
SERVICE = "icap://127.0.0.1:%d/av_scan" % ICAP_PORT

BASE_SETTINGS = {
    "num_proc": "1",
    "num_thrd": "2",
    "listen_addr": '"127.0.0.1"',
    "listen_port": str(ICAP_PORT),
    "http_template_infected": '"<html>INFECTED %log%</html>"',
    "http_template_notscanned": '"<html>NOT SCANNED %log%</html>"',
    "timeout_client": "30",
    "syslog_facility": '"daemon"',
    "syslog_class": '"error:warning:summall"',
}


def settings_text(overrides=None):
    return section_text(BASE_SETTINGS, overrides)


class _Reader:
    def __init__(self, sock, deadline):
        self.sock = sock
        self.buf = b""
        self.deadline = deadline

    def fill(self):
        if self.sock is None:
            raise EOFError("end of the bytes")
        self.sock.settimeout(max(0.01, self.deadline - time.monotonic()))
        piece = self.sock.recv(65536)
        if not piece:
            raise EOFError("closed")
        self.buf += piece

    def until(self, sep):
        while sep not in self.buf:
            self.fill()
        head, _, self.buf = self.buf.partition(sep)
        return head + sep

    def take(self, n):
        while len(self.buf) < n:
            self.fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out


def read_answer(reader):
    """One ICAP answer: (status line, {header: value}, encapsulated header
    bytes, body bytes or None, trailer bytes)."""
    head = reader.until(b"\r\n\r\n").decode("latin-1")
    lines = head.split("\r\n")
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
    enc = dict(p.strip().split("=") for p in headers.get("encapsulated", "").split(",") if "=" in p)
    names = list(enc)
    body_name = next((n for n in names if n.endswith("-body")), None)
    hdr_len = int(enc[body_name]) if body_name else 0
    http = reader.take(hdr_len) if hdr_len else b""
    if body_name in (None, "null-body"):
        return lines[0], headers, http, None, b""
    body = b""
    while True:
        size = int(reader.until(b"\r\n").split(b";")[0].strip(), 16)
        if size == 0:
            break
        body += reader.take(size)
        reader.take(2)
    trailer = b""
    while True:
        line = reader.until(b"\r\n")
        if line == b"\r\n":
            break
        trailer += line
    return lines[0], headers, http, body, trailer


def parse_answers(data):
    """The whole answers in the bytes (as read_answer gives them)."""
    r = _Reader(None, 0)
    r.buf = data
    out = []
    while r.buf:
        out.append(read_answer(r))
    return out


def _icap(data, answers=1, timeout=15.0, await_close=False):
    """Sends data, reads `answers` answers; then whether the agent closed.
    A close the caller expects is waited for up to the full bound, since a
    loaded machine may delay it past the answer; otherwise the connection is
    only looked at briefly, as staying open cannot be waited for."""
    s = socket.create_connection(("127.0.0.1", ICAP_PORT), timeout=timeout)
    try:
        s.sendall(data)
        r = _Reader(s, time.monotonic() + timeout)
        out = []
        for _ in range(answers):
            try:
                out.append(read_answer(r))
            except EOFError:
                return out, True
        s.settimeout(timeout if await_close else 0.2)
        try:
            closed = s.recv(1) == b""
        except socket.timeout:
            closed = False
        return out, closed
    finally:
        s.close()


def _send_and_wait_close(data, timeout=15.0):
    """Sends data (the agent may close before it has taken all of it) and
    reads until the agent closes: (the bytes received, whether it closed)."""
    s = socket.create_connection(("127.0.0.1", ICAP_PORT), timeout=timeout)
    try:
        try:
            s.sendall(data)
        except OSError:
            pass
        out = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                piece = s.recv(65536)
            except ConnectionResetError:
                return out, True
            except socket.timeout:
                break
            if not piece:
                return out, True
            out += piece
        return out, False
    finally:
        s.close()


def chunked(body, size=1000):
    pieces = (body[i:i + size] for i in range(0, len(body), size))
    return b"".join(b"%x\r\n" % len(p) + p + b"\r\n" for p in pieces) + b"0\r\n\r\n"


def respmod(body, url="http://origin.test/file", allow204=False, extra=b"", res_extra=b""):
    req = b"GET " + url.encode() + b" HTTP/1.1\r\nHost: origin.test\r\n\r\n"
    res = (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n"
           % len(body)) + res_extra + b"\r\n"
    icap = (b"RESPMOD " + SERVICE.encode() + b" ICAP/1.0\r\nHost: 127.0.0.1\r\n" +
            (b"Allow: 204\r\n" if allow204 else b"") + extra +
            b"Encapsulated: req-hdr=0, res-hdr=%d, res-body=%d\r\n\r\n" % (len(req), len(req) + len(res)))
    return icap + req + res + chunked(body)


def reqmod(body, url="http://origin.test/upload", allow204=False):
    req = (b"POST " + url.encode() + b" HTTP/1.1\r\nHost: origin.test\r\nContent-Length: %d\r\n\r\n" % len(body))
    icap = (b"REQMOD " + SERVICE.encode() + b" ICAP/1.0\r\nHost: 127.0.0.1\r\n" +
            (b"Allow: 204\r\n" if allow204 else b"") +
            b"Encapsulated: req-hdr=0, req-body=%d\r\n\r\n" % len(req))
    return icap + req + chunked(body)


OPTIONS = b"OPTIONS " + SERVICE.encode() + b" ICAP/1.0\r\nHost: 127.0.0.1\r\n\r\n"


class IcapSandbox(ListeningAgentBox):
    """One sandbox with the daemon and a (re)startable agent."""

    agent_path = AGENT
    port = ICAP_PORT

    def __init__(self, settings=None, daemon=True, files=None):
        self.sb = Sandbox(programs=["tolva_icap"], files=files).start()
        self.agent = None
        if daemon:
            self.sb.start_daemon(settings={"icap": settings_text(settings)})

    def hops(self):
        """The HOP requests for objects: without the empty one by which the
        agent asks the daemon for its ISTag number at start."""
        return [h for h in super().hops() if h["items"].get("display") != "ISTag"]

    def run_agent(self, timeout=20):
        """Runs the agent to its end (a start-up that fails): the result."""
        return self.sb.run([AGENT], timeout=timeout)

    def icap(self, data, answers=1, timeout=15.0, await_close=False):
        return self.sb.call(_icap, data, answers, timeout, await_close, timeout=2 * timeout + 10)

    def send_and_wait_close(self, data, timeout=15.0):
        return self.sb.call(_send_and_wait_close, data, timeout, timeout=timeout + 10)



def _long_transfer(first, rest, until, end=None, timeout=20.0):
    """Sends first, reads until `until` arrived, sends rest, reads until the
    agent closes (or `end` arrived): (bytes received, whether it closed)."""
    s = socket.create_connection(("127.0.0.1", ICAP_PORT), timeout=timeout)
    try:
        s.sendall(first)
        got = b""
        deadline = time.monotonic() + timeout
        while until not in got:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            piece = s.recv(65536)
            if not piece:
                return got, True
            got += piece
        s.sendall(rest)
        while time.monotonic() < deadline and not (end and got.endswith(end)):
            s.settimeout(max(0.01, deadline - time.monotonic()))
            piece = s.recv(65536)
            if not piece:
                return got, True
            got += piece
        return got, False
    finally:
        s.close()


def respmod_parts(first_body, rest_body, url):
    """A RESPMOD cut after its first chunk: (first part, rest)."""
    whole = respmod(first_body, url=url)
    first = whole[:-len(b"0\r\n\r\n")]
    return first, b"%x\r\n" % len(rest_body) + rest_body + b"\r\n0\r\n\r\n"
