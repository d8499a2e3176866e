"""A private Debian root for the package's tests: the host's root file
system under an overlay whose upper layer is a tmpfs, in private mount,
IPC, network and PID namespaces, entered with chroot. Packages install,
upgrade and purge there with the host's own apt-get and dpkg, their
database and the programs the package needs, while the host keeps nothing:
every write lands in the upper layer, which goes with the namespaces. The
network namespace has no interface up and apt-get's archive lists are
empty, so apt-get can only use what is installed (as the package's
dependencies must be).

    with DebRoot() as root:
        root.put("/tmp/tolva.deb", host_path)
        r = root.run(["apt-get", "install", "-y", "/tmp/tolva.deb"], timeout=120)
        r = root.login("tolva_http --version")       # a new root login shell
        root.changes()                                # what the upper layer holds

run(), spawn(), read(), exists() and write() work as in Sandbox, inside the
chroot; run() has a root's plain environment (PATH, HOME, LANG, the
sanitizer options) and DEBIAN_FRONTEND=noninteractive.
"""

import os
import stat
import sys

from sandbox import PASS_ENV, Sandbox, _hold, _mount, _private_dev

LAYER = "/tmp/debroot"
ROOT = LAYER + "/root"
UPPER = LAYER + "/upper"

ROOT_ENV = {
    "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "HOME": "/root",
    "LANG": "C.UTF-8",
    "DEBIAN_FRONTEND": "noninteractive",
}


def _inside():
    _mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777")
    for d in (ROOT, UPPER, LAYER + "/work"):
        os.makedirs(d)
    # The root file system alone: its submounts (/proc, /dev, /sys, ...)
    # are not in the lower layer, and the chroot gets fresh ones.
    _mount("overlay", ROOT, "overlay", 0, "lowerdir=/,upperdir=%s,workdir=%s/work" % (UPPER, LAYER))
    _mount("proc", ROOT + "/proc", "proc", 0)
    # apt-get sees no archive: with no network, what it may install is what
    # the system has, and it does not read the host's archive lists each time.
    for d, mode in (("/tmp", "1777"), ("/run", "755"), ("/var/lib/apt/lists", "755")):
        _mount("tmpfs", ROOT + d, "tmpfs", 0, "mode=" + mode)
    _private_dev(stage=LAYER + "/.dev", target=ROOT + "/dev")
    _hold()


class DebRoot(Sandbox):
    def __init__(self, env=None):
        super().__init__(daemon=False, edition=None)
        self.env = dict(ROOT_ENV)
        for k in PASS_ENV:
            if k in os.environ:
                self.env[k] = os.environ[k]
        self.env.update(env or {})

    def start(self):
        self._launch([os.path.abspath(__file__), "--inside"])
        return self

    def _nsenter(self, argv, cwd):
        return ["nsenter", "--target", str(self.holder), "--mount", "--ipc", "--net", "--pid", "--",
                "chroot", ROOT, "sh", "-c", 'cd "$0" && exec "$@"', cwd] + [str(a) for a in argv]

    def path(self, p):
        return "/proc/%d/root%s%s" % (self.holder, ROOT, p)

    def write(self, p, data, mode=None, atomic=False):
        # Everything of the root is private.
        if isinstance(data, str):
            data = data.encode()
        host = self.path(p)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        with open(host, "wb") as f:
            f.write(data)
        if mode is not None:
            os.chmod(host, mode)

    def put(self, p, host_file, mode=None):
        with open(host_file, "rb") as f:
            self.write(p, f.read(), mode)

    def login(self, command, timeout=60):
        """Runs a command in a new root login shell, with an environment as
        a login gives it (nothing of ours: the shell's profile sets PATH)."""
        env = ["HOME=/root", "TERM=dumb", "LOGNAME=root", "USER=root", "SHELL=/bin/bash"]
        env += ["%s=%s" % (k, os.environ[k]) for k in PASS_ENV if k in os.environ]
        return self.run(["env", "-i"] + env + ["bash", "-l", "-c", command], timeout=timeout)

    def changes(self, ignore=()):
        """What the upper layer holds against the host's root file system:
        sorted (path, what) pairs, what being "added", "changed" (a file
        whose bytes or type differ, a directory whose mode or owner differ)
        or "removed". Paths below an entry of ignore are left out."""
        top = "/proc/%d/root%s" % (self.holder, UPPER)
        out = []
        for dirpath, dirnames, filenames in os.walk(top):
            for name in sorted(dirnames + filenames):
                full = os.path.join(dirpath, name)
                rel = "/" + os.path.relpath(full, top)
                if any(rel == i or rel.startswith(i.rstrip("/") + "/") for i in ignore):
                    continue
                st = os.lstat(full)
                try:
                    host = os.lstat(rel)
                except FileNotFoundError:
                    host = None
                if stat.S_ISCHR(st.st_mode) and st.st_rdev == 0:
                    out.append((rel, "removed"))
                elif host is None:
                    out.append((rel, "added"))
                elif stat.S_IFMT(st.st_mode) != stat.S_IFMT(host.st_mode):
                    out.append((rel, "changed"))
                elif stat.S_ISDIR(st.st_mode):
                    if (st.st_mode, st.st_uid, st.st_gid) != (host.st_mode, host.st_uid, host.st_gid):
                        out.append((rel, "changed"))
                elif stat.S_ISLNK(st.st_mode):
                    if os.readlink(full) != os.readlink(rel):
                        out.append((rel, "changed"))
                elif not _same_bytes(full, rel):
                    out.append((rel, "changed"))
            dirnames[:] = [d for d in dirnames if not stat.S_ISCHR(os.lstat(os.path.join(dirpath, d)).st_mode)]
        return sorted(out)


def _same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 16), fb.read(1 << 16)
            if x != y:
                return False
            if not x:
                return True


if __name__ == "__main__" and len(sys.argv) == 2 and sys.argv[1] == "--inside":
    _inside()
