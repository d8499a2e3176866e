"""Sandbox set-up for the system integrator's tests: tolva_inst, the
stand-in settings tool at the system-programs path, the stand-in daemon (for
its --dumpcfg), a private HOME for the backup archives, recording stand-ins
for the restart commands, fake mail-server processes and configuration
files at their real paths (their host directories get private overlays).

    with InstBox(cfg="[icap]\\nagent_enabled = no\\n", files={...},
                 execs={"/etc/init.d/postfix": RECORDER}, procs=["master"],
                 programs=["tolva_smtp"]) as b:     # more programs of the build, in the product's bin
        r = b.inst("--mta", input=b"1\\n")
        b.cfg()        # text of tolva.cfg
        b.calls()      # lines "<program> <args>" of the recording stand-ins
"""

import os
import subprocess

from sandbox import ETC, OPT_BIN, OPT_SBIN, Sandbox, wait_for

CFG = ETC + "/tolva.cfg"
CALLS = "/run/sandbox/calls.log"
HOME = "/tmp/home"
# A program that only records how it was called.
RECORDER = '#!/bin/sh\necho "$0 $*" >> %s\n' % CALLS
INST = OPT_BIN + "/tolva_inst"


class InstBox(Sandbox):
    def __init__(self, cfg="", files=None, execs=None, procs=(), programs=(), **kw):
        all_files = {"/etc/.tolva-inst-overlay": ""}   # /etc first: later paths below it share the overlay
        all_files[HOME + "/.keep"] = ""
        if cfg is not None:
            all_files[CFG] = cfg
        execs = dict({"/etc/init.d/tolva": RECORDER}, **(execs or {}))
        all_files.update(execs)
        with open("/bin/sleep", "rb") as f:
            sleep = f.read()
        for p in procs:
            all_files["/tmp/procs/" + p] = sleep
        all_files.update(files or {})
        super().__init__(programs=["tolva_inst", ("tolva_set", OPT_SBIN + "/tolva_set")] + list(programs),
                         files=all_files,
                         env={"HOME": HOME}, **kw)
        self._execs = list(execs) + ["/tmp/procs/" + p for p in procs]
        self._procs = list(procs)

    def start(self):
        super().start()
        if self._execs:
            r = self.run(["chmod", "755"] + self._execs)
            assert r.returncode == 0, r.stderr
        # One after the other, so that the process list has them in this order.
        for p in self._procs:
            self.spawn(["/tmp/procs/" + p, "600"])
            wait_for(lambda: p in self.ps(), 10, "fake mail-server process " + p)
        return self

    def ps(self):
        return self.run(["ps", "xa", "-o", "comm"]).stdout.decode().split()

    def inst(self, *args, input=b"", timeout=30):
        return self.run([INST] + list(args), input=input, timeout=timeout)

    def cfg(self):
        return self.read(CFG).decode() if self.exists(CFG) else None

    def text(self, path):
        return self.read(path).decode()

    def calls(self):
        return self.text(CALLS).splitlines() if self.exists(CALLS) else []

    def backups(self):
        r = self.run(["sh", "-c", "ls %s/tolva_backup-* 2>/dev/null" % HOME])
        return r.stdout.decode().split()

    def archived(self, archive):
        r = self.run(["tar", "tf", archive])
        assert r.returncode == 0, r.stderr
        return r.stdout.decode().split("\n")


def detail(r):
    return "status %s\nstdout:\n%s\nstderr:\n%s" % (r.returncode, r.stdout.decode(errors="replace"),
                                                     r.stderr.decode(errors="replace"))
