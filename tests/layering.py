#!/usr/bin/env python3
"""The include graph's layering, checked over the sources' include lines.

Each quoted include is resolved the way the build resolves it (beside the
including file, then the include directories the targets give) and the file
it names is put in its component: a library of lib/, a program of agents/,
the embedded HTTP server, a stand-in, or the tests. A lower library may not
include a higher one, no library includes a program or the HTTP server, a
program includes no other program's directory, and only tests include a
stand-in. Prints every include that breaks a rule and exits 1 when any does.

    python3 tests/layering.py [TOP]
"""
import os
import re
import sys

SOURCES = (".c", ".cc", ".cpp", ".h", ".hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# What each library of lib/ may include, beside itself.
LIB_ALLOWED = {
    "platform": {"platform"},
    "UnixUtils": {"UnixUtils"},
    "log": {"log", "platform"},
    "misc": {"UnixUtils", "log", "misc", "platform"},
    "agent": {"UnixUtils", "log", "misc", "platform", "agent"},
}


def component(top, path):
    rel = os.path.relpath(path, top).split(os.sep)
    if rel[0] == "lib" and len(rel) > 2:
        return ("lib", rel[1])
    if rel[0] == "agents" and len(rel) > 2:
        return ("program", rel[1])
    if rel[0] == "http_server":
        return ("httpd", "")
    if rel[0] == "standins":
        return ("standin", rel[1] if len(rel) > 2 else "")
    if rel[0] in ("tests", "fuzz", "bench"):
        return ("test", rel[0])
    return ("other", rel[0])


def search_dirs(top):
    dirs = [os.path.join(top, "lib"), os.path.join(top, "agents"), os.path.join(top, "http_server", "http_dll")]
    for base in ("agents", "standins"):
        for name in sorted(os.listdir(os.path.join(top, base))):
            d = os.path.join(top, base, name)
            if os.path.isdir(d):
                dirs.append(d)
                if os.path.isdir(os.path.join(d, "access")):
                    dirs.append(os.path.join(d, "access"))
    return dirs


def resolve(name, here, dirs):
    for d in [here] + dirs:
        p = os.path.normpath(os.path.join(d, name))
        if os.path.isfile(p):
            return p
    return None


def broken(src, dst):
    """Why an include from component src of dst is not allowed, or None."""
    skind, sname = src
    dkind, dname = dst
    if skind == "test" or src == dst:
        return None
    if dkind == "standin" and skind != "standin":
        return "only tests include a stand-in"
    if skind == "lib":
        if dkind != "lib":
            return "a library includes no program, server or stand-in"
        if dname not in LIB_ALLOWED.get(sname, {sname}):
            return "lib/%s is below lib/%s" % (sname, dname)
    if skind == "httpd" and dkind not in ("lib", "httpd"):
        return "the HTTP server library includes no program"
    if skind == "program" and dkind == "program" and dname != sname:
        return "a program includes no other program's directory"
    if dkind == "test":
        return "only tests include tests"
    return None


def check(top):
    top = os.path.abspath(top)
    dirs = search_dirs(top)
    faults = []
    for base in ("lib", "agents", "http_server", "standins"):
        for root, subdirs, files in os.walk(os.path.join(top, base)):
            subdirs[:] = sorted(d for d in subdirs if d != "build")
            for f in sorted(files):
                if not f.endswith(SOURCES):
                    continue
                path = os.path.join(root, f)
                with open(path, encoding="utf-8", errors="replace") as fh:
                    text = fh.read()
                src = component(top, path)
                for m in INCLUDE.finditer(text):
                    target = resolve(m.group(1), root, dirs)
                    if target is None:
                        continue  # a system or generated header
                    why = broken(src, component(top, target))
                    if why:
                        line = text.count("\n", 0, m.start()) + 1
                        faults.append("%s:%d: includes %s: %s" % (os.path.relpath(path, top), line,
                                                                   os.path.relpath(target, top), why))
    return faults


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    faults = check(top)
    for f in faults:
        print(f)
    print("layering: %d wrong include%s" % (len(faults), "" if len(faults) == 1 else "s"))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
