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
