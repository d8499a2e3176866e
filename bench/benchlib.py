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
