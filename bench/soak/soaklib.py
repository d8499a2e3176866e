"""What every path of the soak shares: the messages (unique ids, about a
tenth infected, some with the stand-in's clean marker, some large), the
ledger of what the senders were answered, the count of the delivered
copies against it, the faults at random moments, the descriptors and
memory of an agent, and the table of a path.

A message's fate is decided from two sides that never trust each other:
the sender's own record of every attempt (taken, refused, deferred, cut
after its end was sent) and the copies read back where the last hop put
them, matched by the message's id and the digest of its body."""

import collections
import hashlib
import os
import random
import re
import threading

from benchlib import tree
from wire import EICAR

# The stand-in daemon cuts this text out of an object and answers "cleaned".
CLEAN_MARKER = b"TOLVA-STANDIN-CLEAN"
ID_HEADER = b"X-Soak-Id"

# Shares of the kinds; the rest is plain clean mail.
SHARES = (("infected", 0.10), ("cleaned", 0.05), ("large", 0.04))
LARGE = (1 << 20, 3 << 20)


def norm(body):
    """A body as every hop may store it: LF line ends, no trailing empty
    lines."""
    return body.replace(b"\r\n", b"\n").rstrip(b"\n")


def digest(body):
    return hashlib.sha256(norm(body)).hexdigest()


class Message:
    """One message of a sender: its id, kind, whole text (CR LF lines) and
    the digest its body must have where it is delivered."""

    def __init__(self, mid, kind, text, want):
        self.id, self.kind, self.text, self.want = mid, kind, text, want

    @property
    def body(self):
        return self.text.split(b"\r\n\r\n", 1)[1]


def pick_kind(rnd):
    x = rnd.random()
    for kind, share in SHARES:
        if x < share:
            return kind
        x -= share
    return "clean"


def body_lines(rnd, size):
    """Random text lines of about `size` bytes, some starting with a dot."""
    lines, n = [], 0
    while n < size:
        line = ("." if rnd.random() < 0.04 else "") + "%x" % rnd.getrandbits(rnd.randrange(32, 600))
        lines.append(line.encode())
        n += len(line) + 2
    return lines


def make_message(path, n, rnd, rcpt="bob@example.net", kind=None):
    kind = kind or pick_kind(rnd)
    mid = "%s-%06d@soak.example" % (path, n)
    size = rnd.randrange(*LARGE) if kind == "large" else rnd.choice((300, 2000, 9000, 40000))
    lines = body_lines(rnd, size)
    at = rnd.randrange(len(lines) + 1)
    if kind == "infected":
        lines.insert(at, EICAR)
    elif kind == "cleaned":
        lines.insert(at, b"before the marker " + CLEAN_MARKER + b" after it")
    body = b"\r\n".join(lines) + b"\r\n"
    head = (b"From: <sender@example.org>\r\nTo: <%s>\r\nSubject: soak %s %s\r\nMessage-Id: <%s>\r\n%s: %s\r\n"
            % (rcpt.encode(), mid.encode(), kind.encode(), mid.encode(), ID_HEADER, mid.encode()))
    return Message(mid, kind, head + b"\r\n" + body, digest(body.replace(CLEAN_MARKER, b"")))


_ID_RE = re.compile(rb"(?im)^" + ID_HEADER + rb":[ \t]*(\S+)")


def parse_copy(data):
    """A delivered copy: (id or None, body digest, whether it carries the
    EICAR string anywhere)."""
    text = data.replace(b"\r\n", b"\n")
    head, _, body = text.partition(b"\n\n")
    m = _ID_RE.search(head)
    return (m.group(1).decode(errors="replace") if m else None, digest(body), EICAR in data)


# ---------------------------------------------------------------- the ledger

ACCEPTED, REFUSED, DEFERRED, CUT = "accepted", "refused", "deferred", "cut"


class Ledger:
    """Every message a sender offered and the answer to each attempt."""

    def __init__(self):
        self.lock = threading.Lock()
        self.messages = {}
        self.attempts = {}   # id -> [outcome, ...]
        self.replies = {}    # id -> last reply text

    def offer(self, msg):
        with self.lock:
            self.messages[msg.id] = msg
            self.attempts.setdefault(msg.id, [])

    def record(self, mid, outcome, reply=""):
        with self.lock:
            self.attempts[mid].append(outcome)
            self.replies[mid] = reply


def final(attempts):
    """The sender's last word on a message: accepted, refused or pending."""
    for a in reversed(attempts):
        if a in (ACCEPTED, REFUSED):
            return a
    return "pending"


def tally(messages, attempts, copies):
    """The figures of a path. messages: {id: Message}; attempts: {id:
    [outcome, ...]}; copies: [(id, digest, infected), ...] as read back.

    A copy beyond the one a message owes is counted apart when an attempt
    of it was cut after its end was sent (the next hop may have taken it
    while the answer was lost: the sender must send it again, and no relay
    can avoid the second copy); otherwise it is a duplicate."""
    by_id = {}
    f = dict.fromkeys(("sent", "accepted", "refused", "refused clean", "deferred then delivered", "never taken",
                       "lost", "duplicated", "cut copies", "infected delivered", "bodies that differ",
                       "copies of no message", "cleaned", "cleaned as asked"), 0)
    for mid, digest_, infected in copies:
        if mid not in messages:
            f["copies of no message"] += 1
            f["infected delivered"] += infected
            continue
        by_id.setdefault(mid, []).append((digest_, infected))
    for mid, msg in messages.items():
        tries = attempts.get(mid, [])
        if not tries:
            continue
        f["sent"] += 1
        state = final(tries)
        got = by_id.get(mid, [])
        if state == ACCEPTED:
            f["accepted"] += 1
            if not got:
                f["lost"] += 1
            elif any(t in (DEFERRED, CUT) for t in tries):
                f["deferred then delivered"] += 1
        elif state == REFUSED:
            f["refused"] += 1
            if msg.kind != "infected":
                f["refused clean"] += 1
        else:
            f["never taken"] += 1
        extra = len(got) - (1 if state == ACCEPTED else 0)
        if extra > 0:
            cut = min(extra, tries.count(CUT))
            f["cut copies"] += cut
            f["duplicated"] += extra - cut
        for d, infected in got:
            if infected:
                f["infected delivered"] += 1
            elif d != msg.want:
                f["bodies that differ"] += 1
        if msg.kind == "cleaned" and state == ACCEPTED:
            f["cleaned"] += 1
            f["cleaned as asked"] += bool(got) and all(d == msg.want for d, _ in got)
    return f


# ---------------------------------------------------------------- faults

class Faults:
    """Faults at random moments, one at a time: each kind in its turn of a
    shuffled round, so that a run of a few minutes meets every kind. A
    fault is a function of the time it holds (seconds) that brings it about
    and ends it; its name counts in `done`."""

    def __init__(self, kinds, rnd, gap=(2.0, 6.0), hold=(1.0, 4.0), log=None):
        self.kinds, self.rnd, self.gap, self.hold = dict(kinds), rnd, gap, hold
        self.done = {k: 0 for k in self.kinds}
        self.failed = []
        self.stop_ev = threading.Event()
        self.log = log or (lambda text: None)
        self.thread = None

    def start(self):
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        order = []
        while not self.stop_ev.wait(self.rnd.uniform(*self.gap)):
            if not order:
                order = list(self.kinds)
                self.rnd.shuffle(order)
            kind = order.pop()
            hold = self.rnd.uniform(*self.hold)
            self.log("fault %s for %.1f s" % (kind, hold))
            try:
                self.kinds[kind](hold)
                self.done[kind] += 1
            except Exception as e:   # a fault that could not be made is reported, not fatal
                self.failed.append("%s: %r" % (kind, e))
                self.log("fault %s failed: %r" % (kind, e))

    def stop(self):
        """Ends the schedule once the fault under way has been undone."""
        self.stop_ev.set()
        if self.thread:
            self.thread.join(300)


def hold_for(seconds, stop_ev=None):
    """How long a fault lasts: the one wait of the soak that is time, not a
    condition (the soak's faults come at moments of its choosing)."""
    (stop_ev or threading.Event()).wait(seconds)


# ---------------------------------------------------------------- the agent

Usage = collections.namedtuple("Usage", "fds daemon rss links")


def usage(pid, daemon_inodes=frozenset()):
    """Descriptors, how many of them are connections to the daemon (their
    socket inodes in daemon_inodes), and resident KiB of a process and its
    descendants, with the count of each kind of descriptor."""
    fds = daemon = rss = 0
    links = collections.Counter()
    for p in tree(pid):
        try:
            names = os.listdir("/proc/%d/fd" % p)
            fds += len(names)
            for n in names:
                try:
                    link = os.readlink("/proc/%d/fd/%s" % (p, n))
                except OSError:
                    continue
                to_daemon = link.startswith("socket:[") and link[8:-1] in daemon_inodes
                daemon += to_daemon
                # Unlinked spool files differ only by their random names.
                links["daemon connection" if to_daemon else
                      re.sub(r"\[\d+\]$|\.[A-Za-z0-9]{6}(?= \(deleted\)$)", "", link)] += 1
            with open("/proc/%d/status" % p) as f:
                m = re.search(r"VmRSS:\s+(\d+)", f.read())
            rss += int(m.group(1)) if m else 0
        except (FileNotFoundError, ProcessLookupError):
            pass
    return Usage(fds, daemon, rss, links)


# Memory that an agent's allocator keeps from a busy run is no leak; a leak
# is growth beyond this. A sanitized build keeps more (its shadow of every
# mapping, its quarantine of freed blocks, its caches per thread); its leak
# checker finds the blocks that nothing points to when the agent stops.
RSS_SLACK_KIB = 64 << 10
SANITIZED_RSS_SLACK_KIB = 320 << 10


def leaks(before, after, pool, slack=RSS_SLACK_KIB):
    """(descriptors, KiB) an agent at rest holds beyond what it held at
    rest before. A connection to the daemon whose scan was answered serves
    the next scan: up to `pool` of them (as many scans as ran at once) are
    the agent's pool, not a leak."""
    others = (after.fds - after.daemon) - (before.fds - before.daemon)
    fds = max(0, others) + max(0, after.daemon - max(before.daemon, pool))
    kib = max(0, after.rss - max(before.rss * 2, before.rss + slack))
    return fds, kib


def sanitized(pid):
    """Whether the process runs with AddressSanitizer's runtime."""
    try:
        with open("/proc/%d/maps" % pid) as f:
            return "libasan" in f.read()
    except OSError:
        return False


# ---------------------------------------------------------------- the table

ROWS = ("sent", "accepted", "refused", "refused clean", "deferred then delivered", "never taken", "lost",
        "duplicated", "cut copies", "infected delivered", "bodies that differ", "copies of no message")


def table(title, figures, extra_rows=(), faults=None, before=None, after=None):
    """The table of a path, as text."""
    out = [title]
    for row in ROWS:
        out.append("  %-38s %10d" % (row, figures[row]))
    if figures.get("cleaned"):
        out.append("  %-38s %10s" % ("cleaned as asked", "%d/%d" % (figures["cleaned as asked"], figures["cleaned"])))
    for name, value in extra_rows:
        out.append("  %-38s %10s" % (name, value))
    if faults is not None:
        out.append("  %-38s %10d" % ("faults", sum(faults.done.values())))
        for kind, n in faults.done.items():
            out.append("    %-36s %10d" % (kind, n))
        for f in faults.failed:
            out.append("    not made: %s" % f)
    if before and after:
        out.append("  %-38s %10s" % ("descriptors before/after", "%d/%d" % (before.fds, after.fds)))
        out.append("  %-38s %10s" % ("  of them kept for the daemon", "%d/%d" % (before.daemon, after.daemon)))
        out.append("  %-38s %10s" % ("RSS KiB before/after", "%d/%d" % (before.rss, after.rss)))
    return "\n".join(out)


def new_random(seed):
    return random.Random(seed)
