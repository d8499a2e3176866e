"""The soak's sending MTA: several sessions at once take messages from one
queue and offer them over SMTP as a sending mail server does. A 2xx at the
end of data is taken, a 5xx refuses the message for good, and a 4xx, a
refused or lost connection or a time-out defers it: the same message goes
again after a short back-off. A connection lost after the end of the data
was sent, before its reply, is a cut: the message goes again too, and the
next hop may already hold it. Every attempt goes into the ledger.

The sessions run in threads of this process that have joined a network
namespace of the sandbox (a socket belongs to the namespace of the thread
that made it), so the ledger needs no copying out."""

import ctypes
import os
import socket
import threading
import time

import soaklib

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def join_net(ns_path):
    """Moves the calling thread into the network namespace at ns_path (a
    host path such as /proc/PID/ns/net)."""
    fd = os.open(ns_path, os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            e = ctypes.get_errno()
            raise OSError(e, "setns %s: %s" % (ns_path, os.strerror(e)))
    finally:
        os.close(fd)


def net_of(sb, host=None):
    """The host path of the sandbox's network namespace, or of one of its hosts."""
    return sb.path("/run/netns/" + host) if host else "/proc/%d/ns/net" % sb.holder


PAUSE = object()


class Cut(Exception):
    pass


class Session:
    def __init__(self, addr, port, timeout):
        self.sock = socket.create_connection((addr, port), timeout=timeout)
        self.file = self.sock.makefile("rb")

    def reply(self):
        lines = []
        while True:
            line = self.file.readline(4096)
            if not line.endswith(b"\n"):
                raise Cut("connection closed after %r" % b"".join(lines))
            lines.append(line)
            if len(line) < 4 or line[3:4] != b"-":
                break
        text = b"".join(lines).decode(errors="replace").strip()
        try:
            return int(text[:3]), text
        except ValueError:
            raise Cut("no reply code: %r" % text)

    def command(self, line):
        self.sock.sendall(line + b"\r\n")
        return self.reply()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def stuffed(text):
    """The message as it goes after DATA: dot-stuffed, with its end."""
    lines = text.split(b"\r\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return b"".join((b"." + l if l.startswith(b".") else l) + b"\r\n" for l in lines) + b".\r\n"


class Load:
    """What every client of the soak shares: `sessions` threads in the
    network namespace at `net` take messages from one queue, retries first,
    new ones from make(n) while the load is open. A subclass opens a
    session (open_session, which raises OSError when it cannot), offers one
    message on it (offer: (outcome, reply, whether the session goes on))
    and ends it (end_session)."""

    def __init__(self, ledger, net, make, sessions=6, per_session=5, rnd=None, timeout=120):
        self.ledger, self.net, self.make = ledger, net, make
        self.sessions, self.per_session, self.timeout = sessions, per_session, timeout
        self.rnd = rnd or soaklib.new_random(1)
        self.lock = threading.Lock()
        self.cond = threading.Condition(self.lock)
        self.retry = []      # [(due, Message)]
        self.made = 0
        self.limit = None    # no more new messages than this
        self.busy = 0
        self.connected = 0   # sessions open
        self.open_ = False   # new messages are made
        self.paused = False
        self.ended = False
        self.threads = []
        self.errors = []

    # ---- control (from the driver)

    def start(self):
        self.open_ = True
        for k in range(self.sessions):
            t = threading.Thread(target=self._thread, args=(k,), daemon=True)
            t.start()
            self.threads.append(t)

    def pause(self, bound=300):
        """No message starts; returns once every session has ended."""
        with self.cond:
            self.paused = True
            self.cond.notify_all()
            self.cond.wait_for(lambda: self.busy == 0 and self.connected == 0, bound)

    def resume(self):
        with self.cond:
            self.paused = False
            self.cond.notify_all()

    def wait_done(self, bound):
        """Waits until the messages up to the limit have each been taken or
        refused."""
        with self.cond:
            self.cond.wait_for(lambda: self.made >= (self.limit or 0) and self.busy == 0 and not self.retry, bound)

    def drain(self, bound):
        """No new messages; every deferred one goes again until none is
        left or the bound passes; then the sessions end. The messages still
        deferred are left in the ledger as never taken."""
        with self.cond:
            self.open_ = False
            self.paused = False
            self.cond.notify_all()
            self.cond.wait_for(lambda: not self.retry and self.busy == 0, bound)
            self.ended = True
            self.cond.notify_all()
        for t in self.threads:
            t.join(self.timeout + 30)

    def pending(self):
        with self.lock:
            return len(self.retry)

    # ---- the sessions

    def _next(self, connected):
        """The next message to send; None when the sender has ended, PAUSE
        when the session must end for a pause."""
        with self.cond:
            while True:
                if self.ended:
                    return None
                if self.paused and connected:
                    return PAUSE
                if not self.paused:
                    now = time.monotonic()
                    due = [i for i, (t, _) in enumerate(self.retry) if t <= now]
                    if due:
                        self.busy += 1
                        return self.retry.pop(due[0])[1]
                    if self.open_ and (self.limit is None or self.made < self.limit):
                        self.made += 1
                        self.busy += 1
                        msg = self.make(self.made)
                        self.ledger.offer(msg)
                        return msg
                wait = min([t for t, _ in self.retry], default=time.monotonic() + 0.5) - time.monotonic()
                self.cond.wait(max(0.01, min(wait, 0.5)))

    def _done(self, msg, outcome, reply):
        self.ledger.record(msg.id, outcome, reply)
        with self.cond:
            if outcome in (soaklib.DEFERRED, soaklib.CUT):
                self.retry.append((time.monotonic() + self.rnd.uniform(0.3, 1.5), msg))
            self.busy -= 1
            self.cond.notify_all()

    def _thread(self, k):
        try:
            join_net(self.net)
        except OSError as e:
            self.errors.append(str(e))
            return
        session, sent = None, 0
        while True:
            msg = self._next(session is not None)
            if msg is None:
                break
            if msg is PAUSE:
                self._end(session, True)
                session = None
                continue
            if session is None:
                with self.lock:
                    self.connected += 1
                try:
                    session = self.open_session()
                except (OSError, Cut) as e:
                    self._end(None, False)
                    self._done(msg, soaklib.DEFERRED, "connect: %s" % e)
                    continue
                sent = 0
            outcome, reply, keep = self.offer(session, msg)
            self._done(msg, outcome, reply)
            sent += 1
            if not keep or sent >= self.per_session:
                self._end(session, keep)
                session = None
        if session:
            self._end(session, True)

    def _end(self, session, polite):
        if session:
            self.end_session(session, polite)
        with self.cond:
            self.connected -= 1
            self.cond.notify_all()


class Sender(Load):
    """The sending MTA: SMTP sessions to addr:port."""

    def __init__(self, ledger, net, addr, port, make, sender="sender@example.org", **kw):
        super().__init__(ledger, net, make, **kw)
        self.addr, self.port = addr, port
        self.from_ = sender.encode()

    def open_session(self):
        session = Session(self.addr, self.port, self.timeout)
        try:
            for expect, line in ((220, None), (250, b"EHLO soak.example.org")):
                code, text = session.reply() if line is None else session.command(line)
                if code != expect:
                    raise Cut(text)
        except (OSError, Cut):
            session.close()
            raise
        return session

    def end_session(self, session, polite):
        if polite:
            try:
                session.command(b"QUIT")
            except (OSError, Cut):
                pass
        session.close()

    def offer(self, s, msg):
        """One attempt: (outcome, reply, whether the session goes on)."""
        dot_sent = False
        try:
            for line in (b"MAIL FROM:<%s>" % self.from_, b"RCPT TO:<%s>" % _rcpt(msg)):
                code, text = s.command(line)
                if code >= 400:
                    return self._answer(s, code, text)
            code, text = s.command(b"DATA")
            if code != 354:
                return self._answer(s, code, text) if code >= 400 else (soaklib.DEFERRED, text, False)
            s.sock.sendall(stuffed(msg.text))
            dot_sent = True
            code, text = s.reply()
            if code < 300:
                return soaklib.ACCEPTED, text, True
            return self._answer(s, code, text, after_data=True)
        except (OSError, Cut) as e:
            return (soaklib.CUT if dot_sent else soaklib.DEFERRED), "lost: %s" % e, False

    def _answer(self, s, code, text, after_data=False):
        outcome = soaklib.REFUSED if code >= 500 else soaklib.DEFERRED
        if code == 421:
            return outcome, text, False
        if not after_data:
            try:
                if s.command(b"RSET")[0] != 250:
                    return outcome, text, False
            except (OSError, Cut):
                return outcome, text, False
        return outcome, text, True


def _rcpt(msg):
    for line in msg.text.split(b"\r\n"):
        if line.startswith(b"To: <"):
            return line[5:-1]
        if not line:
            break
    return b"bob@example.net"
