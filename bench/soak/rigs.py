"""The rigs of the soak: what each path's sandbox holds (the stand-in
daemon, the agent with its spool on a small tmpfs, the real peers) and
the faults that can be done to it. A rig's faults bring a fault about and
undo it within the time they are given; the agent is restarted by the
fault that ended it, and one that ends unasked is counted and started
again by `watch`."""

import collections
import os
import random
import signal
import subprocess
import threading
import time

import soaklib
from proxytest import can_connect
from sandbox import DAEMON_SOCKET, OPT_BIN, STATE, Sandbox, wait_for

SPOOL = "/run/spool"
SPOOL_SIZE = "64m"


class Rig:
    """Base of a path's rig. A subclass sets name, title, program, section
    and listen_port, and writes open_peers(), sender(), settle() and
    copies()."""

    name = program = section = ""
    listen_port = 0
    # How long an agent that SIGHUP ends may take to finish its sessions.
    hup_wait = 0
    # How long a fault lasts (seconds, drawn at random).
    fault_hold = (1.0, 4.0)
    # The agent's processes that scan (num_proc of the sections): each
    # keeps the daemon connections of as many scans as it ran at once.
    procs = 2
    # The faults of the pre-forking agents (the milter has no workers).
    fault_kinds = ("daemon SIGKILL", "daemon silent", "daemon answers cut", "worker SIGKILL", "spool full",
                   "SIGHUP", "SIGTERM and restart")

    def __init__(self, rnd, log):
        self.rnd, self.log = rnd, log
        self.lock = threading.RLock()
        self.sb = None
        self.agent = None
        self.unasked = []       # (status, last lines) of agent ends nobody asked for
        self.stops = []         # exit statuses of the agent after SIGTERM
        self.hup_ends = []      # exit statuses of the agent that SIGHUP ended
        self.sanitized = False
        self.stop_ev = threading.Event()

    # ---- life cycle

    def open(self):
        self.sb = Sandbox(programs=[self.program]).start()
        os.makedirs(self.sb.path(SPOOL), exist_ok=True)
        r = self.sb.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=1777" % SPOOL_SIZE, "tmpfs", SPOOL])
        if r.returncode != 0:
            raise RuntimeError("mount: %r" % r.stderr)
        self.open_peers()
        self.sb.start_daemon(settings={self.program[len("tolva_"):]: self.settings()})
        self.start_agent()
        return self

    def close(self):
        self.stop_ev.set()
        if self.sb:
            with self.lock:
                if self.agent and self.agent.poll() is None:
                    self.agent.terminate()
                    try:
                        self.agent.wait(20)
                    except subprocess.TimeoutExpired:
                        self.agent.kill()
            self.close_peers()
            self.sb.close()

    def open_peers(self):
        pass

    def close_peers(self):
        pass

    def settings(self):
        return self.section

    # ---- the agent

    def out_path(self):
        return STATE + "/agent.out"

    def start_agent(self):
        with self.lock:
            out = open(self.sb.path(self.out_path()), "ab")
            try:
                self.agent = self.sb.spawn([OPT_BIN + "/" + self.program], env=self.agent_env(), stdout=out,
                                           stderr=out)
            finally:
                out.close()
            self.start_agent_wait()
            self.sanitized = soaklib.sanitized(self.agent.pid)
            if self.agent.poll() is not None:
                raise RuntimeError("%s ended at its start with %s: %s" % (self.program, self.agent.poll(),
                                                                          self.agent_output()[-3000:]))

    def agent_env(self):
        # A sanitized build's quarantine of freed memory (256 MiB by
        # default) would pass for growth; a small one still finds a use
        # after free of the memory just freed.
        asan = os.environ.get("ASAN_OPTIONS", "")
        return {"TMPDIR": SPOOL, "ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=16"}

    def start_agent_wait(self):
        wait_for(lambda: self.agent.poll() is not None or self.sb.call(can_connect, self.listen_port), 20,
                 self.program + " listening")

    def agent_output(self):
        try:
            return self.sb.read(self.out_path()).decode(errors="replace")
        except FileNotFoundError:
            return ""

    def usage(self):
        """The agent's soaklib.Usage now."""
        with self.lock:
            pid = self.agent.pid
            r = self.sb.run(["ss", "-xn"])
        # The daemon's ends of its connections name the agents' ends; a
        # stream whose peer has gone is a connection that the daemon closed
        # (killed), which the agent lets go when it next takes it.
        pooled = set()
        for line in r.stdout.decode(errors="replace").splitlines():
            t = line.split()
            if len(t) >= 8 and t[4] == DAEMON_SOCKET:
                pooled.add(t[7])
            elif len(t) >= 8 and t[0] == "u_str" and t[1] == "ESTAB" and t[7] == "0":
                pooled.add(t[5])
        return soaklib.usage(pid, pooled)

    def rest_usage(self):
        """The agent's usage at rest: the fewest descriptors of a few looks a
        fifth of a second apart (a connection that its peer just closed may
        still be on its way out)."""
        looks = []
        for _ in range(5):
            looks.append(self.usage())
            soaklib.hold_for(0.2)
        return min(looks, key=lambda u: u.fds)

    def settled_usage(self, before, pool, bound):
        """The agent's usage once it holds no more than at rest before (its
        pool of daemon connections aside), or what it holds when the bound
        passes."""
        deadline = time.monotonic() + bound
        while True:
            now = self.usage()
            if soaklib.leaks(before, now, pool)[0] == 0 or time.monotonic() >= deadline:
                return now
            soaklib.hold_for(0.2)

    def watch(self):
        """An agent that ended unasked is counted and started again."""
        if self.stop_ev.is_set():
            return
        with self.lock:
            if self.agent.poll() is None:
                return
            status = self.agent.poll()
            self.unasked.append((status, self.agent_output()[-2000:]))
            self.log("%s ended unasked with %s" % (self.program, status))
            self.start_agent()

    def _stop_agent(self, sig):
        self.agent.signal(sig)
        try:
            return self.agent.wait(30)
        except subprocess.TimeoutExpired:
            self.agent.kill()
            self.agent.wait(10)
            return "no end within 30 s"

    # ---- faults

    def faults(self):
        table = {"daemon SIGKILL": self.fault_daemon_kill, "daemon silent": self.fault_daemon_silent,
                 "daemon answers cut": self.fault_daemon_cut, "spool full": self.fault_spool_full,
                 "SIGHUP": self.fault_sighup, "SIGTERM and restart": self.fault_sigterm,
                 "agent SIGKILL": self.fault_agent_kill, "worker SIGKILL": self.fault_worker_kill}
        return {k: table[k] for k in self.fault_kinds}

    def hold(self, seconds):
        soaklib.hold_for(seconds, self.stop_ev)

    def fault_daemon_kill(self, hold):
        d = self.sb.daemon
        d.proc.kill()
        d.proc.wait(10)
        self.hold(min(hold, 2.0))
        self.sb.start_daemon()

    def fault_daemon_silent(self, hold):
        # A scan asked in these seconds is never answered: its connection
        # stays silent until the agent lets it go.
        self.sb.daemon.set_control({"never": 1})
        self.hold(hold)
        self.sb.daemon.set_control("")

    def fault_daemon_cut(self, hold):
        self.sb.daemon.set_control({"close_after": self.rnd.choice((0, 4, 20, 47))})
        self.hold(hold)
        self.sb.daemon.set_control("")

    def fault_spool_full(self, hold):
        filler = self.sb.path(SPOOL + "/filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        block = b"\0" * (1 << 20)
        try:
            while os.write(fd, block) > 0:
                pass
        except OSError:   # full
            pass
        finally:
            os.close(fd)
        try:
            self.hold(hold)
        finally:
            os.unlink(filler)

    def fault_sighup(self, hold):
        with self.lock:
            self.agent.signal(signal.SIGHUP)
            try:
                status = self.agent.wait(max(hold, self.hup_wait))
            except subprocess.TimeoutExpired:
                return
            self.hup_ends.append(status)
            self.start_agent()

    def fault_sigterm(self, hold):
        with self.lock:
            status = self._stop_agent(signal.SIGTERM)
            self.stops.append(status)
            if status != 0:
                self.log("%s stopped with %s: %s" % (self.program, status, self.agent_output()[-3000:]))
            self.hold(min(hold, 1.0))
            self.start_agent()

    def fault_agent_kill(self, hold):
        with self.lock:
            self.agent.kill()
            self.agent.wait(10)
            self.hold(hold)
            self.start_agent()

    def fault_worker_kill(self, hold):
        with self.lock:
            kids = soaklib.tree(self.agent.pid)[1:]
            if not kids:
                raise RuntimeError("the agent has no worker")
            os.kill(random.Random(self.rnd.random()).choice(kids), signal.SIGKILL)
        self.hold(hold)

    # ---- the run

    def make(self, n):
        """The n-th message of the path."""
        return soaklib.make_message(self.name, n, self.rnd)

    def soak(self, seconds, sessions, log):
        """A mail path's run with the soak's sending MTA: the load alone for
        a while (the agent reaches what it holds under load), then the
        agent's usage at rest; the load and the faults for `seconds`; the
        faults undone, every deferred message sent until taken or refused,
        the next hop's queue empty; the usage at rest again and the copies
        read back. Returns (table text, failures)."""
        ledger = soaklib.Ledger()
        load = self.sender(ledger, sessions)
        load.start()
        soaklib.hold_for(warm_up(seconds))
        load.pause()
        self.settle(60)
        before = self.rest_usage()
        log("%s: %d messages, then at rest %d descriptors, %d KiB" % (self.name, load.made, before.fds, before.rss))
        load.resume()
        faults = soaklib.Faults(self.faults(), self.rnd, hold=self.fault_hold, log=log)
        faults.start()
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.watch()
            soaklib.hold_for(min(0.5, max(0.0, deadline - time.monotonic())))
        faults.stop()
        self.watch()
        log("%s: faults over, %d messages deferred" % (self.name, load.pending()))
        load.drain(max(120, seconds / 4))
        if not self.settle(120):
            log("%s: the next hop still holds mail" % self.name)
        after = self.settled_usage(before, sessions * self.procs, 60)
        figures = soaklib.tally(ledger.messages, ledger.attempts, self.copies())
        return self.verdict("%s: %s, %g s of load and faults" % (self.name, self.title, seconds), figures,
                            faults, before, after, sessions * self.procs, errors=load.errors)

    def verdict(self, title, figures, faults, before, after, pool, rows=(), errors=()):
        """The table and the failures; the agent is stopped first, so that
        its status (a sanitized build's leak checker's, too) is counted. A
        run that took nothing, or whose clients could not run, counted
        nothing: it fails too."""
        with self.lock:
            self.stops.append(self._stop_agent(signal.SIGTERM))
        slack = soaklib.SANITIZED_RSS_SLACK_KIB if self.sanitized else soaklib.RSS_SLACK_KIB
        fds, kib = soaklib.leaks(before, after, pool, slack)
        grown_rows = []
        if fds:
            grown = after.links - before.links
            grown_rows.append(("  grown", ", ".join("%s: %d" % kv for kv in sorted(grown.items()))))
        rows = list(rows) + self.extra_rows() + [("leaked descriptors", fds), ("leaked KiB", kib)] + grown_rows
        failed = ["%s %d" % (k, figures[k]) for k in ("lost", "infected delivered") if figures[k]]
        if fds:
            failed.append("%d descriptors leaked" % fds)
        if kib:
            failed.append("%d KiB leaked" % kib)
        if not figures["accepted"]:
            failed.append("nothing was taken")
        failed += self.unclean_ends()
        failed += ["a client: %s" % e for e in errors]
        return soaklib.table(title, figures, rows, faults, before, after), failed

    def unclean_ends(self):
        """The agent's ends that fail the soak: a stop (SIGTERM, or a SIGHUP
        that ended it) whose status is not 0 (a signal, a sanitizer's
        report, no end within the rig's wait), an end nobody asked for with
        such a status, and a crash file. The rig's own SIGKILLs are
        faults, not ends of the agent's making."""
        failed = []
        stops = [s for s in self.stops + self.hup_ends if s != 0]
        if stops:
            failed.append("%d agent stops not clean (%s)" % (len(stops), statuses(stops)))
        unasked = [s for s, _ in self.unasked if s != 0]
        if unasked:
            failed.append("%d agent ends unasked (%s)" % (len(unasked), statuses(unasked)))
        crashes = self.crash_files()
        if crashes:
            failed.append("%d agent crash files" % len(crashes))
        return failed

    def crash_files(self):
        # The agents' crash handler writes a back-trace file before the
        # signal ends the process: a crash whose exit the status hides
        # (another thread's exit won the race) still leaves one.
        return [n for n in os.listdir(self.sb.path("/tmp")) if n.startswith("bt.")]

    # ---- the end

    def extra_rows(self):
        rows = [("agent stops by SIGTERM", len(self.stops)),
                ("  not clean (status: times)", statuses([s for s in self.stops if s != 0])),
                ("agent crash files", len(self.crash_files()))]
        if self.unasked:
            rows.append(("agent ended unasked (status: times)", statuses([s for s, _ in self.unasked])))
        if self.hup_ends:
            rows.append(("agent ended by SIGHUP", len(self.hup_ends)))
            rows.append(("  not clean (status: times)", statuses([s for s in self.hup_ends if s != 0])))
        return rows


def statuses(values):
    """Exit statuses as "-11: 2, 1: 1" (a negative one is the signal that ended the agent), or 0."""
    counts = collections.Counter(values)
    return ", ".join("%s: %d" % (k, n) for k, n in sorted(counts.items(), key=str)) or 0


def warm_up(seconds):
    """The seconds of load before the agent's usage at rest is taken."""
    return min(30.0, max(5.0, seconds / 10))


def queue_files(top):
    """The messages in a Postfix queue (host path of its queue directory)."""
    n = 0
    for sub in ("maildrop", "incoming", "active", "deferred", "hold"):
        for _, _, files in os.walk(os.path.join(top, sub)):
            n += len(files)
    return n


def maildir_copies(path):
    """Every message file of a Maildir (host path), parsed."""
    out = []
    for sub in ("new", "cur"):
        d = os.path.join(path, sub)
        if os.path.isdir(d):
            for name in os.listdir(d):
                with open(os.path.join(d, name), "rb") as f:
                    out.append(soaklib.parse_copy(f.read()))
    return out


def wait_quiet(what, count, bound):
    """Waits until count() is 0: True, or False when the bound passed."""
    try:
        wait_for(lambda: count() == 0, bound, what)
        return True
    except AssertionError:
        return False

