"""Shared steps of the protocol proxy system tests: the agent's section, the
agent and the scripted mail server (mailpeer.py) inside a sandbox, the
transparent set-up (a client host and a server host routed through the
sandbox, whose nftables redirect hands the server's port to the agent), and
a raw line client that shows the bytes the proxy sends."""

import os
import socket
import sys

from sandbox import OPT_BIN, STATE, Sandbox, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
DEBUG_CLASSES = "error:warning:summall:debug:debug_comm:debug_conn"
# timeout_scan of the tests against real servers: a worker that a stalled
# scan froze would serve nobody for this long.
SCAN_BOUND = 4


def section(listen_port, server_addr="", server_port=0, extra="", listen_addr="0.0.0.0", num_thrd=1):
    text = ("num_proc=1\nnum_thrd=%d\nlisten_addr=\"%s\"\nlisten_port=%d\nsyslog_facility=\"daemon\"\n"
            "syslog_class=\"%s\"\n" % (num_thrd, listen_addr, listen_port, DEBUG_CLASSES))
    if server_addr:
        text += "server_addr=\"%s\"\n" % server_addr
    if server_port:
        text += "server_port=%d\n" % server_port
    return text + extra


def transparent_hosts(sb, ports, agent_port):
    """Hosts "cli" and "srv" routed through the sandbox, whose redirect hands
    connections to each of ports to the agent's agent_port; returns (cli, srv)."""
    cli, srv = sb.add_host("cli"), sb.add_host("srv")
    for h in (cli, srv):
        r = sb.run(["ip", "route", "add", "default", "via", h["local"]], host=h["name"])
        if r.returncode != 0:
            raise RuntimeError("route: %r" % r.stderr)
    script = ("sysctl -qw net.ipv4.ip_forward=1 && nft add table ip nat && "
              "nft 'add chain ip nat pre { type nat hook prerouting priority -100 ; }'")
    for port in ports:
        script += " && nft add rule ip nat pre tcp dport %d redirect to :%d" % (port, agent_port)
    r = sb.run(["sh", "-c", script])
    if r.returncode != 0:
        raise RuntimeError("nft: %r" % r.stderr)
    return cli, srv


def start_transparent(case, program, port, agent_port, server, extra=""):
    """Class set-up of a proxy test against a real server: the sandbox with
    hosts cli and srv and the redirect of port to the agent, the server
    (server(sb) starts it in host srv and returns it), the daemon and the
    agent, as case.sb, .cli, .srv, .server, .daemon and .agent, all ended
    with the class."""
    case.sb = Sandbox(programs=[program]).start()
    case.addClassCleanup(case.sb.close)
    case.cli, case.srv = transparent_hosts(case.sb, [port], agent_port)
    case.server = server(case.sb)
    case.addClassCleanup(case.server.stop)
    case.daemon = case.sb.start_daemon(settings={program[len("tolva_"):]: section(agent_port, extra=extra)})
    case.agent = start_agent(case.sb, program, agent_port)
    case.addClassCleanup(stop, case.agent)


def read_all(conn):
    """Everything a connection brings, up to its end; then closed."""
    data = b""
    try:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                return data
            data += chunk
    finally:
        conn.close()


def small_spool(sb, size="1m"):
    """A directory on a tmpfs of the given size, for TMPDIR of an agent
    whose spool must fill up: its path inside the sandbox."""
    path = "/run/spool"
    os.makedirs(sb.path(path), exist_ok=True)
    r = sb.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=1777" % size, "tmpfs", path])
    if r.returncode != 0:
        raise RuntimeError("mount: %r" % r.stderr)
    return path


def can_connect(port, addr="127.0.0.1"):
    try:
        socket.create_connection((addr, port), timeout=1).close()
        return True
    except OSError:
        return False


def start_agent(sb, program, port, env=None):
    out = open(sb.path(STATE + "/%s.out" % program), "wb")
    try:
        p = sb.spawn([OPT_BIN + "/" + program], env=env, stdout=out, stderr=out)
    finally:
        out.close()
    wait_for(lambda: p.poll() is not None or sb.call(can_connect, port), 20, program + " listening")
    if p.poll() is not None:
        raise RuntimeError("%s exited with %s: %s" % (program, p.poll(), agent_output(sb, program)))
    return p


def agent_output(sb, program):
    try:
        return sb.read(STATE + "/%s.out" % program).decode(errors="replace")
    except FileNotFoundError:
        return ""


def start_peer(sb, kind, port, messages=(), host=None, name="peer"):
    """The scripted server; returns (process, log path, mail dir) (inside paths)."""
    maildir = STATE + "/%s.mail" % name
    os.makedirs(sb.path(maildir), exist_ok=True)
    for i, m in enumerate(messages):
        sb.write("%s/%d" % (maildir, i + 1), m)
    log = STATE + "/%s.log" % name
    p = sb.spawn([sys.executable, os.path.join(HERE, "mailpeer.py"), kind, str(port), log, maildir], host=host)
    wait_for(lambda: sb.exists(log + ".ready") or p.poll() is not None, 20, "the mail peer")
    if p.poll() is not None:
        raise RuntimeError("mail peer exited: %r" % (p.popen.communicate(timeout=5),))
    return p, log, maildir


def stop(p):
    p.terminate()
    try:
        p.wait(10)
    except Exception:
        p.kill()
        p.wait(10)


class LineClient:
    """A blocking client that reads what the proxy sends, with a time bound."""

    def __init__(self, port, addr="127.0.0.1", timeout=20):
        self.sock = socket.create_connection((addr, port), timeout=timeout)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed; had %r" % self.buf)
        self.buf += chunk

    def line(self):
        while b"\n" not in self.buf:
            self._fill()
        line, self.buf = self.buf.split(b"\n", 1)
        return line + b"\n"

    def until(self, end):
        while end not in self.buf:
            self._fill()
        i = self.buf.index(end) + len(end)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def rest(self):
        """Everything up to the end of the stream."""
        try:
            while True:
                self._fill()
        except EOFError:
            pass
        out, self.buf = self.buf, b""
        return out

    def close(self):
        self.sock.close()


def debug_lines(sb, ident):
    return [l["msg"] for l in sb.syslog() if l["ident"] == ident]



def session(port, steps, addr="127.0.0.1"):
    """Reads the greeting, then sends each request and collects the answer up
    to its end marker (nothing for an empty marker)."""
    c = LineClient(port, addr)
    out = [c.line()]
    for request, end in steps:
        c.send(request)
        out.append(c.until(end) if end else b"")
    c.close()
    return out


def session_beside_another(port, steps, later):
    """session() while a second connection of the same process stays open
    from before it; then later (request, end) on that one, whose answer
    ends the list."""
    other = LineClient(port)
    other.line()
    out = session(port, steps)
    other.send(later[0])
    out.append(other.until(later[1]))
    other.close()
    return out
