"""Test sandbox for the system tests: private namespaces with the product's
install layout, the stand-in daemon and a syslog catcher.

The programs find the product through fixed paths and the daemon through SysV
keys made by ftok of its program path, so every system test runs them in a
sandbox of its own: private mount, IPC, network and PID namespaces (root is
needed, as in CI), tmpfs over /opt, /etc/opt, /var/opt, /var/log, /run and
/tmp, a private /dev with the usual nodes and a datagram catcher at /dev/log,
the loopback interface up and LANG=C.UTF-8. Sandboxes never share anything, so
tests (and several sandboxes of one test) run in parallel.

Usage::

    from sandbox import Sandbox, OPT_BIN

    with Sandbox(programs=["tolva_cli"]) as sb:
        d = sb.start_daemon(settings={"cli": "syslog_facility=\\"none\\"\\n"})
        r = sb.run([OPT_BIN + "/tolva_cli", "/etc/hostname"], timeout=10)
        reqs = d.wait_requests(1)            # the daemon's JSON request log
        lines = sb.syslog()                  # every line sent to /dev/log

API (paths are paths inside the sandbox unless said otherwise):

Sandbox(programs=(), daemon=True, edition="TOLVA 4.5.11", catalogues=None,
        files=None, env=None)
    programs: names found in the build dir (agents/<n>/<n>, standins/<n>/<n>,
    testprogs/<n>) or host paths, bound into /opt/vemora/tolva/bin; a
    (host path, inside path) pair binds elsewhere. daemon: bind the stand-in
    daemon at /opt/vemora/tolva/sbin/tolva_daemon (False: no installation is
    found). edition: first line of /etc/opt/vemora/tolva/info/pkgid (None: no
    file). catalogues: {language: .po text}, compiled with msgfmt to
    /opt/vemora/tolva/locale/<language>/LC_MESSAGES/tolva.mo. files: {inside
    path: str/bytes} written before start. env: extra environment for run().
    Files and programs may also go outside the private trees (such as
    /usr/sbin/tolva_daemon for the /usr layout): their host directory then
    gets a private overlay.
    Use it as a context manager, or call start() and close().

sb.run(argv, input=None, timeout=30, env=None, cwd="/") -> CompletedProcess
    Runs a program inside (stdout and stderr captured as bytes); raises
    subprocess.TimeoutExpired (after killing it) when the time bound passes.
sb.spawn(argv, env=None, cwd="/", stdin=DEVNULL, stdout=PIPE, stderr=PIPE)
    -> SandboxProcess with .popen, .pid (host pid of the program), .signal(),
    .terminate(), .kill(), .wait(timeout), .communicate(input, timeout),
    .stopped() (a with block that holds the program stopped).
    Everything still running is killed when the sandbox closes. Give a
    long-running program files for its output (stdout=open(sb.path(
    "/run/sandbox/agent.out"), "wb")), so that a full pipe never blocks it.
sb.call(fn, *args, timeout=30, **kwargs) -> fn's result
    Runs a Python function in a forked child that has joined the sandbox's
    mount, IPC and network namespaces (so it sees the sandbox's files, SysV
    objects and sockets). The result or exception comes back pickled. The
    child stays in the host's pid namespace: pids it sees (peer credentials,
    a segment's creator) are host pids, as Daemon.pid and SandboxProcess.pid.
    sb.start_call(...) returns a handle whose .result(timeout) waits, so
    several calls (also in several sandboxes) can run at the same time.
sb.dump() -> text of the daemon's stderr and last requests and the syslog
    lines, for assertion messages. With TOLVA_SANDBOX_KEEP=<host dir> the
    sandbox's logs are copied there when it closes.
sb.add_host(name) -> {"name", "addr", "local", "ifname"}
    Another host: a network namespace joined to the sandbox's by a veth pair
    (10.200.N.2 there, 10.200.N.1 on the sandbox's side); run(), spawn() and
    call() take host=name to run there.
sb.path(p) -> the host path of inside path p; sb.write(p, data, mode=None),
    sb.read(p) -> bytes, sb.exists(p).
sb.syslog() -> list of dicts {raw, pri, facility, severity, ident, pid, msg}
    (msg is the text after "ident[pid]: "); sb.wait_syslog(regex, timeout=10)
    -> the first matching dict, waiting for it.
sb.start_daemon(settings=None, control=None, quarantine=None, args=(),
        socket=None, abstract=None, language=None, wait=True, path=DAEMON_PATH)
        -> Daemon
    settings: {section: text} written to /etc/opt/vemora/tolva/standin/
    <section>.conf (served verbatim by GSET); control: dict or text for the
    control file; quarantine: records (dicts with id, size, date, count,
    name, user, reason, content) preloaded into the store; args: more daemon
    options (--no-segment, --segment-size N, --segment-version N,
    --segment-empty-name, --segment-uid UID, --segment-delay MS, --no-queue,
    --queue-bytes N, --instant, --whole). socket defaults to DAEMON_SOCKET; abstract
    gives an abstract name instead. Waits until the daemon is ready.
Daemon: .requests(), .wait_requests(n=1, timeout=10), .events(),
    .wait_events(n=1, timeout=10) (JSON lines as dicts), .set_control(dict or
    text) (applies at the next request), .write_settings(section, text),
    .stderr() -> str, .stop(timeout=10) -> exit status, .pid (host pid).

Control file keys (see standins/tolva_daemon): delay_ms, dribble_ms,
close_after, close, never, short_hop, bad_scanlog, error, quar_fail,
gset_words=a,b,c,d,e, istag, language, fault_on=gset,hop,quar,other,
canned=CODE:HEX (one line per code), keep_dir=DIR (each HOP object's bytes
copied there, named in the request line's extra.kept).
HOP content markers: the EICAR test string (rejected); a line
"TOLVA-STANDIN-VERDICT action=N av=N as=N reason=N threat=T text=T info=T"
(raw values); "TOLVA-STANDIN-CLEAN" (the daemon cuts every marker out of the
file through the descriptor and answers cleaned, av 201).

wait_for(predicate, timeout, what) polls a condition with a time bound and
returns its first true value; use it instead of sleeping.

A test that needs a peer says so, so that a machine without it shows the test
as skipped (and CI fails): @needs_peers(squid=installed("squid")) on its
class or method, or require_peers(nftables=<whether it works>) inside it.
"""

import contextlib
import ctypes
import json
import os
import pickle
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import unittest

OPT = "/opt/vemora/tolva"
OPT_BIN = OPT + "/bin"
OPT_SBIN = OPT + "/sbin"
OPT_LOCALE = OPT + "/locale"
ETC = "/etc/opt/vemora/tolva"
VAR = "/var/opt/vemora/tolva"
DAEMON_PATH = OPT_SBIN + "/tolva_daemon"
DAEMON_SOCKET = VAR + "/lib/tolva_daemon.sock"
SETTINGS_DIR = ETC + "/standin"
STATE = "/run/sandbox"
DAEMON_STATE = STATE + "/daemon"
SYSLOG_FILE = STATE + "/syslog.jsonl"

LAYOUT_DIRS = [
    OPT + "/bin", OPT + "/lib", OPT + "/sbin", VAR + "/lib", VAR + "/cache", ETC,
    OPT + "/locale", "/var/log/tolva", OPT + "/share", OPT + "/lib/gui",
    ETC + "/info", ETC + "/scripts", SETTINGS_DIR,
]

BASE_ENV = {
    "LANG": "C.UTF-8",
    "PATH": OPT_BIN + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "HOME": "/root",
}
# Sanitizer settings of the build pass through to the programs.
PASS_ENV = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")

CLONE_NEWNS = 0x00020000
CLONE_NEWIPC = 0x08000000
CLONE_NEWNET = 0x40000000

_libc = ctypes.CDLL(None, use_errno=True)


def wait_for(predicate, timeout=10.0, what="condition", interval=0.005):
    """Polls predicate until it returns a true value (returned) or the time
    bound passes (AssertionError)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.1fs waiting for %s" % (timeout, what))
        time.sleep(min(interval, max(0.0, deadline - time.monotonic())))
        interval = min(interval * 2, 0.05)


# ---- peers

# A peer (a program or module from Debian that a test runs beside ours) that
# is not installed skips the tests that need it, with a reason that starts
# with PEER_MISSING; runtest.py, which CTest runs, then exits with
# SKIPPED_STATUS (the system tests' SKIP_RETURN_CODE), or fails the run when
# CI is set (scripts/setup installs every peer).
PEER_MISSING = "peer not installed: "
SKIPPED_STATUS = 77


def installed(program):
    """Whether a peer program is on PATH or in /usr/sbin (which a PATH may lack)."""
    return bool(shutil.which(program) or os.access("/usr/sbin/" + program, os.X_OK))


def _missing_why(present):
    return PEER_MISSING + ", ".join(name for name, here in present.items() if not here)


def needs_peers(**present):
    """Decorator of a test class or method: name=whether that peer is installed
    (looked at once, at import); a missing one skips it as a missing peer."""
    return unittest.skipUnless(all(present.values()), _missing_why(present))


def require_peers(**present):
    """In a test: skips it as a missing peer when a peer is not installed."""
    if not all(present.values()):
        raise unittest.SkipTest(_missing_why(present))


def build_dir():
    d = os.environ.get("TOLVA_BUILD_DIR")
    if d:
        return d
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.join(here, "..", "..", "build", "asan")


def find_program(name):
    """Host path of a program of the build: agents, stand-ins, test programs."""
    if os.sep in name:
        return name
    b = build_dir()
    for cand in (os.path.join(b, "agents", name, name), os.path.join(b, "standins", name, name),
                 os.path.join(b, "testprogs", name), os.path.join(b, name)):
        if os.path.isfile(cand):
            return cand
    raise FileNotFoundError("program %s not found in %s" % (name, b))


def _state(pid):
    """The one-letter state of a process (T when stopped), None once gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rpartition(")")[2].split()[0]
    except (OSError, IndexError):
        return None


def _children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except FileNotFoundError:
        if not os.path.exists("/proc/%d" % pid):
            return []
    except OSError:
        return []
    # Kernels without the children file: scan the parent pids.
    out = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open("/proc/%s/stat" % p) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        out.append(int(p))
            except (OSError, IndexError, ValueError):
                pass
    return out


# ---------------------------------------------------------------- inside

def _mount(source, target, fstype, flags=0, data=None):
    r = _libc.mount(source.encode() if source else None, target.encode(),
                    fstype.encode() if fstype else None, ctypes.c_ulong(flags),
                    data.encode() if data else None)
    if r != 0:
        e = ctypes.get_errno()
        raise OSError(e, "mount %s on %s: %s" % (source, target, os.strerror(e)))


MS_BIND, MS_MOVE, MS_REC, MS_PRIVATE = 4096, 8192, 16384, 1 << 18


def _write_file(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def _bind_file(src, dst):
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    if not os.path.exists(dst):
        open(dst, "wb").close()
    _mount(src, dst, None, MS_BIND)


_overlays = []


def _writable_parent(path):
    """A file outside the private tmpfs trees (such as /usr/sbin/x) goes into
    a private overlay of its host directory, which must exist."""
    if any(path == r or path.startswith(r + "/") for r, _ in HIDDEN):
        return
    d = os.path.dirname(path)
    if any(d == o or d.startswith(o + "/") for o in _overlays):
        return
    if not os.path.isdir(d):
        raise FileNotFoundError("sandbox: host directory %s does not exist" % d)
    n = len(_overlays)
    upper, work = STATE + "/.ovl/%d/upper" % n, STATE + "/.ovl/%d/work" % n
    os.makedirs(upper)
    os.makedirs(work)
    _mount("overlay", d, "overlay", 0, "lowerdir=%s,upperdir=%s,workdir=%s" % (d, upper, work))
    _overlays.append(d)


def _private_dev(stage=STATE + "/.dev", target="/dev"):
    """A tmpfs with the usual device nodes bound in, moved onto target."""
    os.makedirs(stage)
    _mount("tmpfs", stage, "tmpfs", 0, "mode=755")
    for n in ("null", "zero", "full", "random", "urandom", "tty"):
        if os.path.exists("/dev/" + n):
            _bind_file("/dev/" + n, stage + "/" + n)
    os.mkdir(stage + "/shm")
    _mount("tmpfs", stage + "/shm", "tmpfs", 0, "mode=1777")
    os.mkdir(stage + "/pts")
    try:
        _mount("devpts", stage + "/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=620")
        os.symlink("pts/ptmx", stage + "/ptmx")
    except OSError:
        pass
    os.symlink("/proc/self/fd", stage + "/fd")
    for i, n in enumerate(("stdin", "stdout", "stderr")):
        os.symlink("/proc/self/fd/%d" % i, stage + "/" + n)
    _mount(stage, target, None, MS_MOVE)


def _loopback_up():
    import fcntl
    import struct
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        ifr = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, 0x8913, ifr))[1]
        fcntl.ioctl(s, 0x8914, struct.pack("16sH14x", b"lo", flags | 0x1))   # IFF_UP
    finally:
        s.close()


def whole_lines(text):
    """The lines of a log another process is still writing, up to its last
    line feed: a line being written is left for the next read."""
    return [l for l in text[:text.rfind("\n") + 1].split("\n") if l.strip()]


def _syslog_catcher(sock, path):
    with open(path, "a", buffering=1) as out:
        while True:
            try:
                data = sock.recv(65536)
            except OSError:
                return
            text = data.decode("utf-8", "replace").rstrip("\n\0")
            out.write(json.dumps({"t": time.time(), "raw": text}) + "\n")


HIDDEN = (("/opt", "755"), ("/etc/opt", "755"), ("/var/opt", "755"),
          ("/var/log", "755"), ("/run", "755"), ("/tmp", "1777"))


def _kept_trees():
    """The checkout and the build dir, when a tmpfs of the sandbox would hide
    them (a clone under /tmp, say): they stay visible at their own paths, so
    the programs bound in and the paths tests pass keep working."""
    here = os.path.dirname(os.path.abspath(__file__))
    trees = {os.path.realpath(os.path.join(here, "..", "..")), os.path.realpath(build_dir())}
    kept = []
    for t in sorted(trees):
        if any(t == h or t.startswith(h + "/") for h, _ in HIDDEN) and os.path.isdir(t):
            kept.append((t, os.open(t, os.O_PATH | os.O_DIRECTORY)))
    return kept


def _inside(cfg_path):
    with open(cfg_path) as f:
        cfg = json.load(f)
    kept = _kept_trees()
    for target, mode in HIDDEN:
        os.makedirs(target, exist_ok=True)
        _mount("tmpfs", target, "tmpfs", 0, "mode=" + mode)
    for path, fd in kept:
        os.makedirs(path, exist_ok=True)
        _mount("/proc/self/fd/%d" % fd, path, None, MS_BIND | MS_REC)
        os.close(fd)
    os.makedirs(DAEMON_STATE)
    _private_dev()
    _loopback_up()
    for d in LAYOUT_DIRS:
        os.makedirs(d, exist_ok=True)
    if cfg["edition"] is not None:
        _write_file(ETC + "/info/pkgid", cfg["edition"] + "\n")
    for src, dst in cfg["binds"]:
        _writable_parent(dst)
        _bind_file(src, dst)
    for lang, po in cfg["catalogues"].items():
        po_path = STATE + "/%s.po" % lang
        _write_file(po_path, po)
        mo = "%s/%s/LC_MESSAGES/tolva.mo" % (OPT_LOCALE, lang)
        os.makedirs(os.path.dirname(mo), exist_ok=True)
        subprocess.run(["msgfmt", "-o", mo, po_path], check=True)
    for path, (data, mode) in cfg["files"].items():
        _writable_parent(path)
        _write_file(path, bytes.fromhex(data), mode)
    log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    log.bind("/dev/log")
    os.chmod("/dev/log", 0o666)
    open(SYSLOG_FILE, "a").close()
    threading.Thread(target=_syslog_catcher, args=(log, SYSLOG_FILE), daemon=True).start()
    _hold()


def _hold():
    """Says ready, then holds the namespaces until the test closes our
    input, reaping orphans; then ends every process left."""
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    while True:
        r, _, _ = select.select([0], [], [], 0.2)
        if r and not os.read(0, 4096):
            break
        try:
            while os.waitpid(-1, os.WNOHANG)[0]:
                pass
        except ChildProcessError:
            pass
    _end_all()


def _others():
    return [int(p) for p in os.listdir("/proc") if p.isdigit() and int(p) != 1]


def _end_all():
    for sig, grace in ((signal.SIGTERM, 2.0), (signal.SIGKILL, 2.0)):
        try:
            os.kill(-1, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + grace
        while _others() and time.monotonic() < deadline:
            try:
                while os.waitpid(-1, os.WNOHANG)[0]:
                    pass
            except ChildProcessError:
                pass
            time.sleep(0.01)
        if not _others():
            return


# ---------------------------------------------------------------- outside

class SandboxProcess:
    """A program running inside the sandbox (through nsenter)."""

    def __init__(self, popen):
        self.popen = popen
        self._pid = None

    @property
    def pid(self):
        """Host pid of the program itself (nsenter's child)."""
        if self._pid is None:
            self._pid = wait_for(lambda: (_children(self.popen.pid) or [None])[0]
                                 or (self.popen.poll() is not None and -1), 10, "program start")
        return self._pid

    def signal(self, sig):
        pid = self.pid
        if pid > 0 and self.popen.poll() is None:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass

    @contextlib.contextmanager
    def stopped(self):
        """Holds the program stopped for the body of the with, so that a
        test can change the world between two of its steps. nsenter follows
        a stopped child by stopping itself and continues the child when it
        is continued itself, so both are stopped and nsenter is continued."""
        self.signal(signal.SIGSTOP)
        try:
            wait_for(lambda: self.popen.poll() is not None or _state(self.popen.pid) == "T", 10,
                     "nsenter to stop beside its child")
            yield
        finally:
            for pid in (self.popen.pid, self.pid):
                if pid > 0 and self.popen.poll() is None:
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(pid, signal.SIGCONT)

    def terminate(self):
        self.signal(signal.SIGTERM)

    def kill(self):
        self.signal(signal.SIGKILL)

    def poll(self):
        return self.popen.poll()

    def wait(self, timeout=10):
        return self.popen.wait(timeout)

    def communicate(self, input=None, timeout=10):
        return self.popen.communicate(input, timeout)

    @property
    def returncode(self):
        return self.popen.returncode


class _Call:
    def __init__(self, pid, fd):
        self.pid, self.fd = pid, fd

    def result(self, timeout=30):
        deadline = time.monotonic() + timeout
        data = b""
        try:
            while True:
                left = deadline - time.monotonic()
                r, _, _ = select.select([self.fd], [], [], max(0.0, left))
                if not r:
                    os.kill(self.pid, signal.SIGKILL)
                    raise TimeoutError("sandbox call did not finish within %ss" % timeout)
                chunk = os.read(self.fd, 1 << 16)
                if not chunk:
                    break
                data += chunk
        finally:
            os.close(self.fd)
            os.waitpid(self.pid, 0)
        if not data:
            raise RuntimeError("sandbox call ended without a result")
        res = pickle.loads(data)
        if res[0] == "ok":
            return res[1]
        exc, tb = res[1], res[2]
        if isinstance(exc, BaseException):
            exc.args = exc.args + ("(inside the sandbox)\n" + tb,) if tb else exc.args
            raise exc
        raise RuntimeError(tb)


class Daemon:
    """The stand-in daemon running in a sandbox."""

    def __init__(self, sb, proc):
        self.sb, self.proc = sb, proc
        self.control_path = DAEMON_STATE + "/control"

    @property
    def pid(self):
        return self.proc.pid

    def _jsonl(self, name):
        try:
            text = self.sb.read(DAEMON_STATE + "/" + name).decode()
        except FileNotFoundError:
            return []
        return [json.loads(l) for l in whole_lines(text)]

    def requests(self):
        return self._jsonl("requests.jsonl")

    def events(self):
        return self._jsonl("events.jsonl")

    def wait_requests(self, n=1, timeout=10):
        return wait_for(lambda: (lambda r: r if len(r) >= n else None)(self.requests()),
                        timeout, "%d daemon requests" % n)

    def wait_events(self, n=1, timeout=10):
        return wait_for(lambda: (lambda r: r if len(r) >= n else None)(self.events()),
                        timeout, "%d event-log records" % n)

    def set_control(self, control):
        self.sb.write(self.control_path, _control_text(control), atomic=True)

    def write_settings(self, section, text):
        self.sb.write(SETTINGS_DIR + "/%s.conf" % section, text, atomic=True)

    def stderr(self):
        try:
            return self.sb.read(DAEMON_STATE + "/stderr").decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def running(self):
        return self.proc.poll() is None

    def stop(self, timeout=10):
        if self.proc.poll() is None:
            self.proc.terminate()
        return self.proc.wait(timeout)


def _control_text(control):
    if control is None:
        return ""
    if isinstance(control, str):
        return control
    return "".join("%s=%s\n" % (k, v) for k, v in control.items())


def _fixture_text(records):
    out = []
    for r in records:
        content = r.get("content", b"")
        if isinstance(content, str):
            content = content.encode()
        size = r.get("size")
        out.append("\t".join([str(r["id"]), "-" if size is None else str(size), str(r.get("date", 0)),
                              str(r.get("count", 1)), r.get("name", ""), r.get("user", "root"),
                              r.get("reason", ""), content.hex()]))
    return "".join(l + "\n" for l in out)


class Sandbox:
    def __init__(self, programs=(), daemon=True, edition="TOLVA 4.5.11", catalogues=None,
                 files=None, env=None):
        self.binds = []
        if daemon:
            self.binds.append((os.path.abspath(find_program("tolva_daemon")), DAEMON_PATH))
        for p in programs:
            if isinstance(p, (tuple, list)):
                self.binds.append((os.path.abspath(find_program(p[0])), p[1]))
            else:
                host = os.path.abspath(find_program(p))
                self.binds.append((host, OPT_BIN + "/" + os.path.basename(host)))
        self.edition = edition
        self.catalogues = dict(catalogues or {})
        self.files = {}
        for path, data in (files or {}).items():
            if isinstance(data, str):
                data = data.encode()
            self.files[path] = (data.hex(), 0o644)
        self.env = dict(BASE_ENV)
        for k in PASS_ENV:
            if k in os.environ:
                self.env[k] = os.environ[k]
        self.env.update(env or {})
        self._proc = None
        self.holder = None
        self._spawned = []
        self.daemon = None

    # ---- life cycle

    def start(self):
        fd, cfg_path = tempfile.mkstemp(prefix="tolva-sandbox-", suffix=".json")
        with os.fdopen(fd, "w") as f:
            json.dump({"edition": self.edition, "binds": self.binds, "catalogues": self.catalogues,
                       "files": self.files}, f)
        try:
            self._launch([os.path.abspath(__file__), "--inside", cfg_path])
        finally:
            os.unlink(cfg_path)
        return self

    def _launch(self, script_argv):
        """Starts the holder (a Python script's argv) in new namespaces and
        waits until it says ready."""
        try:
            self._proc = subprocess.Popen(
                ["unshare", "--mount", "--ipc", "--net", "--pid", "--fork", "--mount-proc",
                 "--propagation", "private", "--kill-child", sys.executable] + list(script_argv),
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=dict(os.environ, **BASE_ENV))
            deadline = time.monotonic() + 30
            line = b""
            while not line.endswith(b"\n"):
                r, _, _ = select.select([self._proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
                if not r:
                    raise RuntimeError("sandbox did not start within 30s")
                chunk = os.read(self._proc.stdout.fileno(), 64)
                if not chunk:
                    raise RuntimeError("sandbox failed to start (status %s)" % self._proc.wait(10))
                line += chunk
            if line.strip() != b"ready":
                raise RuntimeError("sandbox said %r" % line)
            self.holder = wait_for(lambda: (_children(self._proc.pid) or [None])[0], 10, "sandbox holder")
        except BaseException:
            self.close()
            raise

    def dump(self, requests=10):
        """A text of the sandbox's state for assertion messages: the daemon's
        standard error and last requests, and the syslog lines."""
        out = []
        if self.daemon is not None:
            out.append("daemon stderr:\n" + self.daemon.stderr())
            out.append("last daemon requests:")
            out += [json.dumps(r) for r in self.daemon.requests()[-requests:]]
        out.append("syslog:")
        out += [l["raw"] for l in self.syslog()]
        return "\n".join(out)

    def _keep(self):
        """With TOLVA_SANDBOX_KEEP set to a host directory, the sandbox's logs
        (syslog, daemon logs) are copied there when it closes."""
        keep = os.environ.get("TOLVA_SANDBOX_KEEP")
        if not keep or self.holder is None:
            return
        import shutil
        os.makedirs(keep, exist_ok=True)
        dest = tempfile.mkdtemp(prefix="sandbox-", dir=keep)
        try:
            shutil.copytree(self.path(STATE), dest, dirs_exist_ok=True, ignore=shutil.ignore_patterns(".dev"))
        except OSError:
            pass

    def close(self):
        if self._proc is None:
            return
        self._keep()
        try:
            self._proc.stdin.close()
        except OSError:
            pass
        try:
            self._proc.wait(15)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait(5)
        self._proc.stdout.close()
        for p in self._spawned:
            try:
                p.popen.wait(5)
            except subprocess.TimeoutExpired:
                p.popen.kill()
                p.popen.wait(5)
            for s in (p.popen.stdout, p.popen.stderr, p.popen.stdin):
                if s:
                    s.close()
        self._proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    # ---- files

    def path(self, p):
        return "/proc/%d/root%s" % (self.holder, p)

    def write(self, p, data, mode=None, atomic=False):
        # Only the sandbox's own trees are private: anywhere else the path
        # names the host's real file system.
        norm = os.path.normpath(p)
        private = [h for h, _ in HIDDEN] + [os.path.dirname(q) for q in
                                           list(self.files) + [dst for _, dst in self.binds]]
        if not any(norm == r or norm.startswith(r + "/") for r in private):
            raise ValueError("sandbox write outside its private trees: %s" % p)
        if isinstance(data, str):
            data = data.encode()
        host = self.path(p)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        target = host + ".new" if atomic else host
        with open(target, "wb") as f:
            f.write(data)
        if mode is not None:
            os.chmod(target, mode)
        if atomic:
            os.rename(target, host)

    def read(self, p):
        with open(self.path(p), "rb") as f:
            return f.read()

    def exists(self, p):
        return os.path.exists(self.path(p))

    # ---- processes

    def _nsenter(self, argv, cwd):
        return ["nsenter", "--target", str(self.holder), "--mount", "--ipc", "--net", "--pid",
                "--wdns=" + cwd, "--"] + [str(a) for a in argv]

    def _env(self, env):
        e = dict(self.env)
        e.update(env or {})
        return {k: v for k, v in e.items() if v is not None}

    def add_host(self, name):
        """Another host: a network namespace inside the sandbox joined to the
        sandbox's own by a veth pair. Returns {"name", "addr" (the host's
        address), "local" (the sandbox's address on that link), "ifname"}."""
        if len(name) > 12 or not re.fullmatch(r"[a-z0-9]+", name):
            raise ValueError("host name must be 1 to 12 lower-case letters or digits")
        self._hosts = getattr(self, "_hosts", 0) + 1
        n = self._hosts
        h = {"name": name, "addr": "10.200.%d.2" % n, "local": "10.200.%d.1" % n, "ifname": "v-" + name}
        script = ("set -e; ip netns add {name}; ip link add {ifname} type veth peer name eth0 netns {name};"
                  "ip addr add {local}/24 dev {ifname}; ip link set {ifname} up;"
                  "ip -n {name} addr add {addr}/24 dev eth0; ip -n {name} link set eth0 up;"
                  "ip -n {name} link set lo up").format(**h)
        r = self.run(["sh", "-c", script], timeout=20)
        if r.returncode != 0:
            raise RuntimeError("cannot add host %s: %s" % (name, r.stderr.decode(errors="replace")))
        return h

    def run(self, argv, input=None, timeout=30, env=None, cwd="/", host=None):
        p = self.spawn(argv, env=env, cwd=cwd, stdin=subprocess.PIPE, host=host)
        try:
            out, err = p.popen.communicate(input, timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.popen.communicate(timeout=10)
            raise
        return subprocess.CompletedProcess(argv, p.popen.returncode, out, err)

    def spawn(self, argv, env=None, cwd="/", stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
              stderr=subprocess.PIPE, host=None):
        if host is not None:
            argv = ["ip", "netns", "exec", host] + list(argv)
        popen = subprocess.Popen(self._nsenter(argv, cwd), stdin=stdin, stdout=stdout, stderr=stderr,
                                 env=self._env(env))
        p = SandboxProcess(popen)
        self._spawned.append(p)
        return p

    def start_call(self, fn, *args, host=None, **kwargs):
        names = (("ipc", CLONE_NEWIPC), ("net", CLONE_NEWNET), ("mnt", CLONE_NEWNS))
        fds = [(os.open(self.path("/run/netns/" + host) if n == "net" and host else
                        "/proc/%d/ns/%s" % (self.holder, n), os.O_RDONLY), flag) for n, flag in names]
        r, w = os.pipe()
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            status = 0
            try:
                os.close(r)
                for fd, flag in fds:
                    if _libc.setns(fd, flag) != 0:
                        e = ctypes.get_errno()
                        raise OSError(e, "setns: " + os.strerror(e))
                    os.close(fd)
                os.chdir("/")
                res = ("ok", fn(*args, **kwargs))
            except BaseException as e:
                res = ("err", e, traceback.format_exc())
            try:
                data = pickle.dumps(res)
            except Exception:
                data = pickle.dumps(("err", None, "unpicklable result: %r" % (res,)))
            try:
                view = memoryview(data)
                while view:
                    view = view[os.write(w, view):]
                sys.stdout.flush()
                sys.stderr.flush()
            except BaseException:
                status = 1
            os._exit(status)
        for fd, _ in fds:
            os.close(fd)
        os.close(w)
        return _Call(pid, r)

    def call(self, fn, *args, timeout=30, host=None, **kwargs):
        return self.start_call(fn, *args, host=host, **kwargs).result(timeout)

    # ---- syslog

    _SYSLOG_RE = re.compile(r"^<(\d+)>(?:\w{3} [ \d]\d \d\d:\d\d:\d\d )?(?:([^\s\[:]+)(?:\[(\d+)\])?: )?(.*)$",
                            re.S)

    def syslog(self):
        try:
            text = self.read(SYSLOG_FILE).decode()
        except FileNotFoundError:
            return []
        out = []
        for l in whole_lines(text):
            raw = json.loads(l)["raw"]
            m = self._SYSLOG_RE.match(raw)
            d = {"raw": raw, "pri": None, "facility": None, "severity": None, "ident": None, "pid": None,
                 "msg": raw}
            if m:
                pri = int(m.group(1))
                d.update(pri=pri, facility=pri & ~7, severity=pri & 7, ident=m.group(2),
                         pid=int(m.group(3)) if m.group(3) else None, msg=m.group(4))
            out.append(d)
        return out

    def wait_syslog(self, pattern, timeout=10):
        rx = re.compile(pattern)
        return wait_for(lambda: next((l for l in self.syslog() if rx.search(l["raw"])), None),
                        timeout, "a syslog line matching %r" % pattern)

    # ---- the stand-in daemon

    def start_daemon(self, settings=None, control=None, quarantine=None, args=(), socket=None,
                     abstract=None, language=None, wait=True, env=None, path=DAEMON_PATH):
        if self.daemon is not None and self.daemon.running():
            raise RuntimeError("a daemon is already running in this sandbox")
        for section, text in (settings or {}).items():
            self.write(SETTINGS_DIR + "/%s.conf" % section, text)
        for name in ("requests.jsonl", "events.jsonl", "stderr", "ready"):
            if self.exists(DAEMON_STATE + "/" + name):
                os.unlink(self.path(DAEMON_STATE + "/" + name))
        self.write(DAEMON_STATE + "/control", _control_text(control))
        argv = [path, "--settings", SETTINGS_DIR, "--control", DAEMON_STATE + "/control",
                "--request-log", DAEMON_STATE + "/requests.jsonl",
                "--event-log", DAEMON_STATE + "/events.jsonl", "--ready", DAEMON_STATE + "/ready"]
        if abstract is not None:
            argv += ["--abstract", abstract]
        else:
            argv += ["--socket", socket or DAEMON_SOCKET]
        if language is not None:
            argv += ["--language", language]
        if quarantine:
            self.write(DAEMON_STATE + "/quar.fixture", _fixture_text(quarantine))
            argv += ["--quar-fixture", DAEMON_STATE + "/quar.fixture"]
        argv += list(args)
        err = open(self.path(DAEMON_STATE + "/stderr"), "wb")
        try:
            proc = self.spawn(argv, env=env, stdout=err, stderr=err)
        finally:
            err.close()
        self.daemon = Daemon(self, proc)
        if wait:
            wait_for(lambda: self.exists(DAEMON_STATE + "/ready") or proc.poll() is not None, 20,
                     "the daemon to be ready")
            if proc.poll() is not None:
                raise RuntimeError("daemon exited with %s: %s" % (proc.poll(), self.daemon.stderr()))
        return self.daemon


if __name__ == "__main__" and len(sys.argv) == 3 and sys.argv[1] == "--inside":
    _inside(sys.argv[2])
