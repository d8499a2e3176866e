"""Helpers of the HTTP agent's system tests: a sandbox with the stand-in
daemon, the small origin server of http_origin.py and tolva_http, curl as
the client, and raw exchanges over sockets inside the sandbox."""

import os
import socket
import time
import unittest

from agentbox import ListeningAgentBox, section_text
from agentbox import can_connect as _can_connect
from sandbox import OPT_BIN, Sandbox, wait_for

AGENT = OPT_BIN + "/tolva_http"
HERE = os.path.dirname(os.path.abspath(__file__))
EICAR = (b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*")
PROXY_PORT = 3128

BASE_SETTINGS = {
    "num_proc": "1",
    "num_thrd": "2",
    "listen_addr": '"127.0.0.1"',
    "listen_port": str(PROXY_PORT),
    "http_template_infected": '"<html>INFECTED %log%</html>"',
    "http_template_notscanned": '"<html>NOT SCANNED %log%</html>"',
    "tunnel_ports": '"443:8443"',
    "timeout_client": "30",
    "timeout_server": "30",
    "syslog_facility": '"daemon"',
    "syslog_class": '"error:warning:summall"',
}


def pattern(n):
    unit = bytes(range(256))
    return (unit * (n // 256 + 1))[:n]


def children(pid):
    """The pids of a process's children (the agent's supervisor's, say)."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except FileNotFoundError:
        return []


def settings_text(overrides=None):
    return section_text(BASE_SETTINGS, overrides)


def serve_raw(port, answers):
    """A scripted origin (run with the sandbox's start_call): serves one
    connection per answer, in turn: reads a request head, sends the answer's
    bytes as they stand and closes. The first answer goes to the probe that
    waits for the port (b""). Returns the request heads it read."""
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(8)
    srv.settimeout(20)
    heads = []
    for answer in answers:
        conn, _ = srv.accept()
        with conn:
            conn.settimeout(10)
            head = b""
            while b"\r\n\r\n" not in head:
                piece = conn.recv(4096)
                if not piece:
                    break
                head += piece
            heads.append(head)
            conn.sendall(answer)
    srv.close()
    return heads


def _exchange(host, port, data, timeout=10.0, shut=False):
    """Sends data and reads until the peer closes (or the time bound)."""
    s = socket.create_connection((host, port), timeout=timeout)
    try:
        s.sendall(data)
        if shut:
            s.shutdown(socket.SHUT_WR)
        out = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                piece = s.recv(65536)
            except socket.timeout:
                break
            if not piece:
                break
            out += piece
        return out
    finally:
        s.close()


def _exchange_until(host, port, data, needle, count=1, timeout=10.0, await_close=False):
    """Sends data and reads until `needle` was seen `count` times; the bytes
    and whether the connection is still open. With await_close the close is
    waited for up to the whole time bound (a loaded machine may be slow to
    close); otherwise a short look tells that the connection stays open."""
    s = socket.create_connection((host, port), timeout=timeout)
    try:
        s.sendall(data)
        out = b""
        deadline = time.monotonic() + timeout
        while out.count(needle) < count and time.monotonic() < deadline:
            piece = s.recv(65536)
            if not piece:
                return out, False
            out += piece
        if await_close:
            while time.monotonic() < deadline:
                s.settimeout(max(0.01, deadline - time.monotonic()))
                try:
                    piece = s.recv(65536)
                except socket.timeout:
                    return out, True
                if not piece:
                    return out, False
                out += piece
            return out, True
        s.settimeout(0.3)
        try:
            piece = s.recv(65536)
            return out + piece, bool(piece)
        except socket.timeout:
            return out, True
    finally:
        s.close()


def slow_get(path, timeout):
    """A socket with a small receive buffer (so that the proxy's sending
    waits on its reading) that sent a GET of the origin's path on 8080
    through the proxy."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.settimeout(timeout)
    s.connect(("127.0.0.1", PROXY_PORT))
    s.sendall(b"GET http://127.0.0.1:8080%s HTTP/1.1\r\nHost: x\r\n\r\n" % path.encode())
    return s


def chromium_dom(box, url, proxy=True):
    """The DOM headless chromium made of the page at url through the proxy
    (or, without proxy, from the origin itself) within 8 s of its virtual
    time, and the end of its stderr."""
    profile = "/run/sandbox/chromium-%s%s" % (url.rsplit("/", 1)[-1], "" if proxy else "-direct")
    os.makedirs(box.sb.path(profile), exist_ok=True)
    via = ["--proxy-server=http://127.0.0.1:%d" % PROXY_PORT, "--proxy-bypass-list=<-loopback>"] if proxy else \
        ["--no-proxy-server"]
    r = box.sb.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                    "--user-data-dir=" + profile] + via + ["--virtual-time-budget=8000", "--dump-dom", url],
                   timeout=90, env={"HOME": profile})
    return r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")[-2000:]


def read_head(s, got=b""):
    """Reads an answer's head from the socket, after the bytes got: (status
    line, Content-Length or None, the body bytes read with the head).
    EOFError when the connection ends first."""
    while b"\r\n\r\n" not in got:
        piece = s.recv(65536)
        if not piece:
            raise EOFError("no answer head: %r" % got[:300])
        got += piece
    head, _, rest = got.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    length = [int(line.split(b":", 1)[1]) for line in lines if line.lower().startswith(b"content-length:")]
    return lines[0].decode(), length[0] if length else None, rest


class AgentSandbox(ListeningAgentBox):
    """One sandbox with the daemon, origins and (re)startable agent."""

    agent_path = AGENT
    port = PROXY_PORT

    def __init__(self, settings=None, daemon=True, scripts=()):
        """scripts: origin scripts of this directory the sandbox holds beside
        http_origin.py (coded_origin.py, wsgi_origin.py)."""
        files = {}
        for name in {"http_origin.py", *scripts}:
            with open(os.path.join(HERE, name)) as f:
                files["/run/sandbox/" + name] = f.read()
        self.sb = Sandbox(programs=["tolva_http"], files=files).start()
        self.agent = None
        self.origins = []
        if daemon:
            self.sb.start_daemon(settings={"http": settings_text(settings)})

    def start_origin(self, port, host_ip="127.0.0.1", host=None, script="http_origin.py"):
        out = open(self.sb.path("/run/sandbox/origin%d.out" % port), "wb")
        p = self.sb.spawn(["python3", "/run/sandbox/" + script, host_ip, str(port)], stdout=out, stderr=out,
                          host=host)
        out.close()
        self.origins.append(p)
        wait_for(lambda: self.sb.call(_can_connect, host_ip, port, host=host), 10, "origin on %d" % port)
        return p

    def start_peer(self, argv, port, name):
        """Starts a peer server of the sandbox and waits for its port; its
        output goes to /run/sandbox/NAME.out."""
        out = open(self.sb.path("/run/sandbox/%s.out" % name), "wb")
        p = self.sb.spawn(argv, stdout=out, stderr=out)
        out.close()
        wait_for(lambda: p.poll() is not None or self.sb.call(_can_connect, "127.0.0.1", port), 10, name)
        if p.poll() is not None:
            raise AssertionError("%s ended: %s" % (name, self.sb.read("/run/sandbox/%s.out" % name)))
        return p

    def restart_agent(self, settings=None, env=None):
        """Stops the agent, gives the daemon new settings and starts again."""
        self.stop_agent()
        self.sb.daemon.write_settings("http", settings_text(settings))
        return self.start_agent(env=env)

    def curl(self, url, *args, proxy="http://127.0.0.1:%d" % PROXY_PORT, timeout=30, host=None):
        """(status code, body bytes, curl's exit status, stderr)."""
        out = "/run/sandbox/curl.out"
        if self.sb.exists(out):
            os.unlink(self.sb.path(out))
        argv = ["curl", "-sS", "--max-time", "20", "-o", out, "-w", "%{http_code}"]
        if proxy:
            argv += ["-x", proxy]
        r = self.sb.run(argv + list(args) + [url], timeout=timeout, host=host)
        body = self.sb.read(out) if self.sb.exists(out) else b""
        code = int(r.stdout.decode() or "0")
        return code, body, r.returncode, r.stderr.decode(errors="replace")

    def exchange(self, data, timeout=10.0, shut=False):
        return self.sb.call(_exchange, "127.0.0.1", PROXY_PORT, data, timeout, shut, timeout=timeout + 10)

    def exchange_until(self, data, needle, count=1, timeout=10.0, await_close=False):
        return self.sb.call(_exchange_until, "127.0.0.1", PROXY_PORT, data, needle, count, timeout,
                            await_close, timeout=timeout + 10)



class AgentCase(unittest.TestCase):
    """A test class sharing one sandbox with a running agent."""
    settings = None
    origin_ports = (8080,)
    # The script of the origins on origin_ports: http_origin.py or one
    # beside it.
    origin_script = "http_origin.py"
    start_agent = True

    @classmethod
    def setUpClass(cls):
        cls.box = AgentSandbox(cls.settings, scripts=(cls.origin_script,))
        try:
            for port in cls.origin_ports:
                cls.box.start_origin(port, script=cls.origin_script)
            cls.prepare()
            if cls.start_agent:
                cls.box.start_agent()
        except BaseException:
            cls.box.close()
            raise

    @classmethod
    def prepare(cls):
        """The class's own peers and files, before the agent starts."""

    @classmethod
    def tearDownClass(cls):
        cls.box.close()
