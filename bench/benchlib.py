"""What the benchmarks share: the processes of a program under test and their
CPU seconds and peak memory (from /proc, host pids), and the figures of a
wrk run."""

import os
import re


def tree(pid):
    """The host pids of a process and all its descendants."""
    out = [pid]
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                for c in f.read().split():
                    out += tree(int(c))
    except FileNotFoundError:
        pass
    return out


def cpu_seconds(pids):
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (FileNotFoundError, IndexError):
            pass
    return total / os.sysconf("SC_CLK_TCK")


def peak_kib(pids):
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/status" % p) as f:
                m = re.search(r"VmHWM:\s+(\d+)", f.read())
            total += int(m.group(1)) if m else 0
        except FileNotFoundError:
            pass
    return total


def counted(groups, run):
    """Where the time goes: perf stat (linux-perf) counts the system calls,
    the context switches (each one a sleep of a thread until a peer wakes
    it: a hand-off) and the CPU time of each group of processes (a list of
    pid lists) while run() runs, and only then (each perf starts with its
    counters off and turns them on and off when told). Returns (run()'s
    result, [{"syscalls", "switches", "cpu_s"} per group]), a group's counts
    None when perf cannot count here."""
    import signal
    import subprocess
    import tempfile

    class Perf:
        def __init__(self, pids):
            self.ctl_r, self.ctl_w = os.pipe()
            self.ack_r, self.ack_w = os.pipe()
            f = tempfile.NamedTemporaryFile(prefix="bench-perf-", suffix=".csv", delete=False)
            f.close()
            self.out = f.name
            try:
                self.proc = subprocess.Popen(
                    ["perf", "stat", "-x,", "-D", "-1", "--control", "fd:%d,%d" % (self.ctl_r, self.ack_w), "-e",
                     "raw_syscalls:sys_enter,context-switches,task-clock", "-o", self.out,
                     "-p", ",".join(str(p) for p in pids)],
                    pass_fds=(self.ctl_r, self.ack_w), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            except OSError:
                self.proc = None
            os.close(self.ctl_r)
            os.close(self.ack_w)
            self.on = self.proc is not None

        def tell(self, command):
            # perf answers each command with "ack\n" and a NUL.
            if not self.on:
                return
            os.write(self.ctl_w, command + b"\n")
            got = b""
            while b"ack" not in got:
                chunk = os.read(self.ack_r, 16)
                if not chunk:
                    self.on = False
                    return
                got += chunk

        def end(self):
            os.close(self.ctl_w)
            if self.proc is not None:
                if self.proc.poll() is None:
                    self.proc.send_signal(signal.SIGINT)
                self.proc.wait(30)
            os.close(self.ack_r)
            values = {}
            with open(self.out) as f:
                for line in f:
                    fields = line.strip().split(",")
                    if len(fields) > 2 and fields[0].replace(".", "", 1).isdigit():
                        values[fields[2]] = float(fields[0])
            os.unlink(self.out)
            names = {"raw_syscalls:sys_enter": "syscalls", "context-switches": "switches", "task-clock": "cpu_s"}
            if not self.on or set(names) - set(values):
                return None
            out = {names[k]: values[k] for k in names}
            out["cpu_s"] /= 1000  # perf gives task-clock in milliseconds
            return out

    perfs = [Perf(g) for g in groups]
    try:
        for p in perfs:
            p.tell(b"enable")
        result = run()
        for p in perfs:
            p.tell(b"disable")
    finally:
        counts = [p.end() for p in perfs]
    return result, counts


def parse_wrk(text):
    def num(pattern):
        m = re.search(pattern, text)
        if not m:
            return float("nan")
        v = float(m.group(1))
        unit = m.group(2) if m.lastindex and m.lastindex >= 2 else ""
        return v * {"us": 1e-3, "ms": 1, "s": 1e3, "KB": 1 / 1024, "MB": 1, "GB": 1024, "B": 1 / 1048576,
                    "": 1}.get(unit, 1)
    return {
        "rps": num(r"Requests/sec:\s+([\d.]+)"),
        "mib_s": num(r"Transfer/sec:\s+([\d.]+)(GB|MB|KB|B)"),
        "p50": num(r"\s50%\s+([\d.]+)(us|ms|s)"),
        "p90": num(r"\s90%\s+([\d.]+)(us|ms|s)"),
        "p99": num(r"\s99%\s+([\d.]+)(us|ms|s)"),
        "requests": num(r"(\d+) requests in"),
        "errors": ("Non-2xx" in text) or ("Socket errors" in text),
    }


# clamd for the benches' peers: one signature of the bench's own (a line of
# text no test message carries), so that the peers' plumbing shows, not the
# size of a signature database.
CLAMD_SIGNATURE = "Bench.Marker-1:0:*:%s\n" % b"tolva bench marker: refuse this message".hex()
CLAMD_CONF = """Foreground yes
LocalSocket %(dir)s/clamd.sock
DatabaseDirectory %(dir)s/db
TemporaryDirectory %(dir)s/tmp
LogFile %(dir)s/clamd.log
PidFile %(dir)s/clamd.pid
MaxThreads 32
MaxQueue 200
User root
"""


def start_clamd(sb, directory="/run/clamd"):
    """clamd inside the sandbox on the bench's signature file; returns the
    process once its socket answers PING (the socket's path in the sandbox
    is directory + "/clamd.sock")."""
    import socket
    from sandbox import wait_for
    for sub in ("db", "tmp"):
        os.makedirs(sb.path(directory + "/" + sub), exist_ok=True)
    sb.write(directory + "/db/bench.ndb", CLAMD_SIGNATURE)
    sb.write(directory + "/clamd.conf", CLAMD_CONF % {"dir": directory})
    log = open(sb.path(directory + "/clamd.out"), "wb")
    proc = sb.spawn(["clamd", "-c", directory + "/clamd.conf"], stdout=log, stderr=log)

    def pong():
        if proc.poll() is not None:
            raise RuntimeError("clamd ended: %s" % open(sb.path(directory + "/clamd.out"), "rb").read()[-2000:])
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(2)
                s.connect(sb.path(directory + "/clamd.sock"))
                s.sendall(b"zPING\0")
                return s.recv(16).startswith(b"PONG")
        except OSError:
            return False
    wait_for(pong, 120, "clamd")
    return proc


# Distinct random objects the HTTP benches also fetch pipelined, each body
# checked by its SHA256: sizes on both sides of what the agents treat
# apart (a rest sent with the header, one send step, the pages a spool
# keeps for the next object).
DIGEST_SIZES = (1024, 5000, 65536, 300_000, 1 << 20, 3 << 20, (8 << 20) - 1, (8 << 20) + 1)


def write_digest_objects(sb, root, url_prefix):
    """Writes the objects below root in the sandbox: {url: sha256}."""
    import hashlib
    objects = {}
    for i, n in enumerate(DIGEST_SIZES):
        data = os.urandom(n)
        sb.write("%s/digest/%02d.dat" % (root, i), data)
        objects["%s/digest/%02d.dat" % (url_prefix, i)] = hashlib.sha256(data).hexdigest()
    return objects


def check_digests(sb, name, port, objects):
    """Four connections to the proxy at port at once, each pipelining a GET
    of every object in an order of its own: ends the bench unless every
    answer is 200 with the object's own bytes."""
    import sys
    from digests import orders_of, pipelined
    orders = orders_of(objects)
    results = sb.call(pipelined, port, orders, timeout=600)
    for order, got in zip(orders, results):
        for url, answer in zip(order, got + [None] * (len(order) - len(got))):
            if answer is None or answer[0] != 200 or answer[2] != objects[url]:
                sys.exit("%s delivered wrong bytes for %s on a pipelined connection: %s" % (name, url, answer))


def switches(pids):
    """The voluntary context switches of every thread of pids: each is a
    wait of the process for a peer, so that their count per message is the
    hand-offs a message costs that process."""
    total = 0
    for p in pids:
        try:
            tids = os.listdir("/proc/%d/task" % p)
        except FileNotFoundError:
            continue
        for t in tids:
            try:
                with open("/proc/%d/task/%s/status" % (p, t)) as f:
                    m = re.search(r"^voluntary_ctxt_switches:\s+(\d+)", f.read(), re.M)
                total += int(m.group(1)) if m else 0
            except FileNotFoundError:
                pass
    return total


def group_pids(groups):
    """The host pids of every process of {name: pids} and their descendants."""
    return [q for pids in groups.values() for pid in pids for q in tree(pid)]


def handoff_line(name, handoffs, calls, count):
    """One process's line of where a unit of work's time goes: its hand-offs
    and, when perf counted them (calls from syscall_counts, else None), its
    system calls per unit, the most frequent first."""
    text = "  %-8s hand-offs %5.1f" % (name, handoffs)
    if calls is not None:
        mine = sorted(calls.items(), key=lambda kv: -kv[1])
        text += ", system calls %5.1f: %s" % (sum(calls.values()) / count, ", ".join(
            "%s %.1f" % (k, v / count) for k, v in mine if v / count >= 0.05))
    return text


# The system calls a relaying agent and its daemon make, counted by name
# (the rest as "other"): perf counts a few tens of them quickly, where all
# of them take it long to set up.
SYSCALLS = ("read", "write", "readv", "writev", "pread64", "pwrite64", "recvfrom", "sendto", "recvmsg", "sendmsg",
            "pselect6", "select", "poll", "ppoll", "epoll_wait", "epoll_pwait", "epoll_ctl", "accept", "accept4",
            "connect", "socket", "shutdown", "close", "setsockopt", "getsockopt", "getsockname", "getpeername",
            "fcntl", "ioctl", "lseek", "ftruncate", "openat", "newfstatat", "newfstat", "unlink", "msgget", "msgctl",
            "msgsnd", "msgrcv", "futex", "getpid", "clock_nanosleep", "sendfile64", "splice", "mmap", "munmap",
            "brk", "madvise")


def syscall_counts(groups, work):
    """Runs work() while perf counts the system calls of every thread of
    each group of pids ({name: pids}): {name: {system call: calls}}, or
    None without perf. The counting starts once perf has its counters in
    place and stops before it reads them, so that only work's calls count."""
    import shutil
    import signal
    import subprocess
    import tempfile
    import time
    owner = {}
    for name, pids in groups.items():
        for p in pids:
            try:
                for t in os.listdir("/proc/%d/task" % p):
                    owner[int(t)] = name
            except FileNotFoundError:
                pass
    if not shutil.which("perf") or not owner:
        work()
        return None
    events = ",".join(["raw_syscalls:sys_enter"] + ["syscalls:sys_enter_" + c for c in SYSCALLS])
    with tempfile.TemporaryDirectory() as d:
        ctl, ack, out = d + "/ctl", d + "/ack", d + "/out"
        os.mkfifo(ctl)
        os.mkfifo(ack)
        perf = subprocess.Popen(["perf", "stat", "--per-thread", "-x,", "-o", out, "-e", events, "-D", "-1",
                                 "--control", "fifo:%s,%s" % (ctl, ack),
                                 "-p", ",".join(str(p) for ps in groups.values() for p in ps)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        answers = os.open(ack, os.O_RDONLY | os.O_NONBLOCK)
        control = None
        try:
            # The control pipe opens once perf reads it: perf is ready.
            deadline = time.monotonic() + 60
            while control is None and perf.poll() is None and time.monotonic() < deadline:
                try:
                    control = os.open(ctl, os.O_WRONLY | os.O_NONBLOCK)
                except OSError:
                    time.sleep(0.01)
            if control is None:
                work()
                return None
            os.set_blocking(answers, True)

            def say(word):
                os.write(control, (word + "\n").encode())
                os.read(answers, 16)
            say("enable")
            work()
            say("disable")
        finally:
            if control is not None:
                os.close(control)
            os.close(answers)
            if perf.poll() is None:
                perf.send_signal(signal.SIGINT)
            perf.wait(60)
        counts = {name: {} for name in groups}
        with open(out) as f:
            for line in f:
                fields = line.split(",")
                if len(fields) < 4 or not fields[1].isdigit():
                    continue
                name = owner.get(int(fields[0].rsplit("-", 1)[-1]) if fields[0].rsplit("-", 1)[-1].isdigit() else -1)
                if name is None:
                    continue
                call = fields[3].replace("syscalls:sys_enter_", "").replace("raw_syscalls:sys_enter", "all")
                counts[name][call] = counts[name].get(call, 0) + int(fields[1])
    for name, calls in counts.items():
        total = calls.pop("all", 0)
        counts[name] = {c: n for c, n in calls.items() if n > 0}
        counts[name]["other"] = max(0, total - sum(counts[name].values()))
    return counts
