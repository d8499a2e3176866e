"""Helpers of the on-access agent's system tests: the sandbox with the
stand-in daemon and tolva_dac, and DazukoDevice, the event source behind the
stand-in Dazuko library (standins/dazuko/README.md).

DacSandbox(fanotify=True) runs the delivered tolva_dac on the kernel's
fanotify, and the accesses are real processes' (fanotify_marks() tells when
the agent watches); by default it runs the agent built against the socket
device, for what only hand-made accesses show.

DazukoDevice plays the kernel's part: it listens on the sandbox's
/dev/dazuko (bound from the test process through the sandbox's root, so the
agent inside connects to it), keeps each registration's access mask and
include and exclude directories, hands every access the test submits to one
waiting registration that watches it and records the answer. An access that
no registration watches is answered by the device itself ("unwatched"), as
the kernel lets such an access pass without asking anyone; an access whose
registration goes away unanswered is "lost"."""

import os
import select
import socket
import struct
import threading
import time

from agentbox import section_text
from sandbox import OPT_BIN, Sandbox, _children, wait_for

AGENT = OPT_BIN + "/tolva_dac"
EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"

ON_OPEN, ON_CLOSE, ON_EXEC, ON_CLOSE_MODIFIED = 1, 2, 4, 8
O_RDONLY, O_WRONLY, O_RDWR = 0, 1, 2

BASE_SETTINGS = {
    "num_proc": "1",
    "num_thrd": "2",
    "event_mask": '"open:close:exec"',
    "ctl_incl": '"/tmp/data"',
    "syslog_facility": '"daemon"',
    "syslog_class": '"error:warning:summall"',
}


def settings_text(overrides=None):
    return section_text(BASE_SETTINGS, overrides)


def children(pid):
    return _children(pid)


def fd_links(pid):
    """What the descriptors of process pid name (those closed meanwhile left out)."""
    out = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            out.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError:
            pass
    return out


def registrations(pid):
    """The workers of process pid registered with the access library on
    fanotify: it holds one wake-up eventfd per registration and two of its
    own (its reader's stop and its reader's call to take up a new fanotify
    descriptor)."""
    n = 0
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return 0
    for fd in fds:
        try:
            n += os.readlink("/proc/%d/fd/%s" % (pid, fd)) == "anon_inode:[eventfd]"
        except OSError:
            pass
    return max(n - 2, 0)


def waits_on_fanotify(pid):
    """The process sleeps in the kernel waiting for a fanotify answer."""
    try:
        with open("/proc/%d/stack" % pid) as f:
            return "fanotify" in f.read()
    except OSError:
        return False


def start_watching(box, workers):
    """Starts the agent on fanotify and waits until its child watches and
    every worker has registered; (agent, child)."""
    agent = box.start_agent()
    child = wait_for(lambda: children(agent.pid), 10, "the agent's child")[0]
    wait_for(lambda: box.fanotify_marks(child), 10, "the child's fanotify marks")
    wait_for(lambda: registrations(child) == workers, 10, "%d registrations" % workers)
    return agent, child


def _escape(path):
    out = []
    for b in path.encode():
        out.append("%%%02X" % b if b <= 0x20 or b == 0x25 or b >= 0x7F else chr(b))
    return "".join(out)


def _unescape(text):
    raw = bytearray()
    i = 0
    while i < len(text):
        if text[i] == "%":
            raw.append(int(text[i + 1:i + 3], 16))
            i += 3
        else:
            raw += text[i].encode()
            i += 1
    return raw.decode()


def lies_in(path, directory):
    """The kernel's test that a path lies in a watched directory."""
    return path == directory or directory.endswith("/") and path.startswith(directory) \
        or path.startswith(directory + "/")


class Access:
    def __init__(self, number, path, event, flags, uid, pid):
        self.id, self.path, self.event, self.flags, self.uid, self.pid = number, path, event, flags, uid, pid
        self.result = None
        self.by = None     # the registration that answered
        self.done = threading.Event()

    def wait(self, timeout=15):
        if not self.done.wait(timeout):
            raise AssertionError("access %d to %s not answered within %ss" % (self.id, self.path, timeout))
        return self.result


class Registration:
    def __init__(self, conn, number):
        self.conn, self.number = conn, number
        self.group = self.mode = None
        self.mask = 0
        self.include, self.exclude = [], []
        self.waiting = False
        self.ready = False      # has asked for an access once
        self.current = None     # the access handed over and not yet returned
        self.inbuf = b""
        self.closed = False
        self.unregistered = False   # ended with UNREGISTER, not by a lost connection

    def watches(self, acc):
        return bool(self.mask & acc.event) and any(lies_in(acc.path, d) for d in self.include) \
            and not any(lies_in(acc.path, d) for d in self.exclude)


class DazukoDevice:
    def __init__(self, sb):
        self.path = sb.path("/dev/dazuko")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        os.chmod(self.path, 0o600)
        self.listener.listen(64)
        self.lock = threading.Lock()
        self.regs = {}          # fd -> Registration
        self.history = []       # every Registration ever made
        self.pending = []       # accesses not yet handed over
        self.next_id = 1
        self.wake_r, self.wake_w = os.pipe()
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    # ---- test side

    def submit(self, path, event=ON_OPEN, flags=O_RDONLY, uid=0, pid=1):
        with self.lock:
            acc = Access(self.next_id, path, event, flags, uid, pid)
            self.next_id += 1
            self.pending.append(acc)
        os.write(self.wake_w, b"x")
        return acc

    def access(self, path, event=ON_OPEN, flags=O_RDONLY, uid=0, pid=1, timeout=15):
        return self.submit(path, event, flags, uid, pid).wait(timeout)

    def active(self):
        """Registrations that are ready to serve."""
        with self.lock:
            return [r for r in self.regs.values() if r.ready and not r.closed]

    def wait_active(self, n, timeout=15):
        return wait_for(lambda: len(self.active()) == n and self.active(), timeout, "%d registrations" % n)

    def close(self):
        self.stopping = True
        os.write(self.wake_w, b"x")
        self.thread.join(10)
        for r in list(self.regs.values()):
            r.conn.close()
        self.listener.close()
        os.close(self.wake_r)
        os.close(self.wake_w)

    # ---- device side

    def _serve(self):
        while not self.stopping:
            fds = [self.listener, self.wake_r] + [r.conn for r in self.regs.values()]
            readable, _, _ = select.select(fds, [], [], 1.0)
            for f in readable:
                if f is self.listener:
                    conn, _ = self.listener.accept()
                    reg = Registration(conn, len(self.history) + 1)
                    creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
                    reg.peer_pid = struct.unpack("3i", creds)[0]   # a host pid
                    with self.lock:
                        self.regs[conn.fileno()] = reg
                        self.history.append(reg)
                elif f == self.wake_r:
                    os.read(self.wake_r, 4096)
                else:
                    self._input(self.regs[f.fileno()])
            self._dispatch()

    def _drop(self, reg):
        with self.lock:
            reg.closed = True
            self.regs.pop(reg.conn.fileno(), None)
            if reg.current is not None:
                reg.current.result = "lost"
                reg.current.done.set()
                reg.current = None
        reg.conn.close()

    def _input(self, reg):
        try:
            data = reg.conn.recv(65536)
        except OSError:
            data = b""
        if not data:
            self._drop(reg)
            return
        reg.inbuf += data
        while b"\n" in reg.inbuf:
            line, reg.inbuf = reg.inbuf.split(b"\n", 1)
            if not self._request(reg, line.decode()):
                self._drop(reg)
                return

    def _reply(self, reg, text):
        try:
            reg.conn.sendall(text.encode())
        except OSError:
            pass

    def _request(self, reg, line):
        word, _, rest = line.partition(" ")
        if word == "REGISTER":
            reg.group, reg.mode = rest.split(" ")
            self._reply(reg, "OK\n")
        elif word == "MASK":
            reg.mask = int(rest)
            self._reply(reg, "OK\n")
        elif word in ("INCLUDE", "EXCLUDE"):
            (reg.include if word == "INCLUDE" else reg.exclude).append(_unescape(rest))
            self._reply(reg, "OK\n")
        elif word == "GET":
            with self.lock:
                reg.waiting = reg.ready = True
        elif word == "RETURN":
            number, deny = rest.split(" ")
            with self.lock:
                acc = reg.current
                if acc is None or acc.id != int(number):
                    return False
                reg.current = None
                acc.result = "deny" if deny == "1" else "allow"
                acc.by = reg.number
                acc.done.set()
            self._reply(reg, "OK\n")
        elif word == "UNREGISTER":
            # Gone before the agent hears so: a test that saw the agent end
            # must find no registration of it left.
            with self.lock:
                reg.unregistered = reg.closed = True
            self._reply(reg, "OK\n")
            return False
        else:
            return False
        return True

    def _dispatch(self):
        with self.lock:
            ready = [r for r in self.regs.values() if r.ready and not r.closed]
            left = []
            for acc in self.pending:
                watching = [r for r in ready if r.watches(acc)]
                if ready and not watching:
                    acc.result = "unwatched"
                    acc.done.set()
                    continue
                idle = [r for r in watching if r.waiting and r.current is None]
                if not idle:
                    left.append(acc)
                    continue
                reg = idle[0]
                reg.waiting = False
                reg.current = acc
                self._reply(reg, "ACCESS %d %d %d %d %d %s\n" % (acc.id, acc.event, acc.flags, acc.uid, acc.pid,
                                                                 _escape(acc.path)))
            self.pending = left


class DacSandbox:
    """A sandbox with the stand-in daemon serving the section "dac", the
    Dazuko device and a place for the agent's output."""

    def __init__(self, overrides=None, daemon=True, files=None, fanotify=False, daemon_args=()):
        program = "tolva_dac" if fanotify else ("tolva_dac_sockdev", AGENT)
        self.sb = Sandbox(programs=[program], files=files).start()
        self.device = None
        # The include directory of the base settings: the agent refuses to
        # start when its include list names no directory that exists.
        os.makedirs(self.sb.path("/tmp/data"), exist_ok=True)
        try:
            self.daemon = self.sb.start_daemon(settings={"dac": settings_text(overrides)}, args=daemon_args) \
                if daemon else None
            if not fanotify:
                self.device = DazukoDevice(self.sb)
        except BaseException:
            self.close()
            raise
        self.out = None

    def start_agent(self, env=None):
        if self.out is not None:
            self.out.close()
        self.out = open(self.sb.path("/run/sandbox/agent.out"), "ab")
        return self.sb.spawn([AGENT], env=env, stdout=self.out, stderr=self.out)

    def agent_output(self):
        try:
            return self.sb.read("/run/sandbox/agent.out").decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def fanotify_marks(self, pid):
        """The marks (one "fanotify ino:..." line per marked directory) of the
        fanotify groups that process pid holds."""
        marks = []
        try:
            fds = os.listdir("/proc/%d/fd" % pid)
        except OSError:
            return marks
        for fd in fds:
            try:
                if os.readlink("/proc/%d/fd/%s" % (pid, fd)) != "anon_inode:[fanotify]":
                    continue
                with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                    marks += [l for l in f.read().splitlines() if l.startswith("fanotify ino:")]
            except OSError:
                pass
        return marks

    def hops(self):
        return [r for r in self.daemon.requests() if r["command"] == "HOP"] if self.daemon else []

    def summaries(self):
        return [l["msg"] for l in self.sb.syslog() if l["msg"].startswith("summ")]

    def dump(self):
        return self.sb.dump() + "\nagent output:\n" + self.agent_output()

    def close(self):
        if self.device is not None:
            self.device.close()
            self.device = None
        self.sb.close()
        if self.out is not None:
            self.out.close()
            self.out = None
