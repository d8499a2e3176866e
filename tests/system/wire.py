"""A small client of the scanning daemon's protocol for system tests, written
from the protocol itself (not from the stand-in daemon's code), so that the
two check each other: the discovery segment, message framing with descriptor
passing, GSET, HOP, QUAR, the scan-log groups, the quarantine records and the
event-log record. Functions that touch SysV objects or sockets must run where
the daemon runs (inside a sandbox: Sandbox.call).

Little-endian 32-bit words; the 64-bit words sit at fixed, unaligned offsets
(HOP request 36 and 44, HOP answer 36, QUAR object id 20).
"""

import array
import ctypes
import errno as _errno
import socket
import struct

DAEMON_PATH = "/opt/vemora/tolva/sbin/tolva_daemon"
VERSION = 0x0004050B
FD_BIT = 0x100000
GSET, QUAR, CHADD, HOP = 2, 3, 4, 5

QUAR_LIST, QUAR_IMPORT, QUAR_RESTORE, QUAR_SEND, QUAR_DELETE = 1, 2, 4, 0x10, 0x20
QUAR_FAILED = 0x1000

EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"

_libc = ctypes.CDLL(None, use_errno=True)
_libc.shmat.restype = ctypes.c_void_p
_libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
_libc.shmdt.argtypes = [ctypes.c_void_p]
_libc.msgsnd.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]

IPC_STAT = 2
SHM_RDONLY = 0o10000
IPC_NOWAIT = 0o4000


class NotFound(Exception):
    """The discovery record is absent or not acceptable; args[0] says why."""


def ftok(path, proj):
    key = _libc.ftok(path.encode(), proj)
    if key == -1:
        raise OSError(ctypes.get_errno(), "ftok " + path)
    return key


def read_discovery(path=DAEMON_PATH):
    """The daemon's discovery record as a dict, with the client's acceptance
    rules: 512 bytes, created by user 0, byte 1 not 0, the version word."""
    shmid = _libc.shmget(ftok(path, 50), 0, 0)
    if shmid < 0:
        raise NotFound("no segment")
    ds = ctypes.create_string_buffer(256)   # struct shmid_ds is 112 bytes on x86-64
    if _libc.shmctl(shmid, IPC_STAT, ds) != 0:
        raise NotFound("stat failed")
    size = struct.unpack_from("<Q", ds.raw, 48)[0]
    cuid = struct.unpack_from("<I", ds.raw, 12)[0]
    cpid = struct.unpack_from("<i", ds.raw, 80)[0]
    if size != 512:
        raise NotFound("size %d" % size)
    if cuid != 0:
        raise NotFound("creator %d" % cuid)
    addr = _libc.shmat(shmid, None, SHM_RDONLY)
    if addr in (None, ctypes.c_void_p(-1).value):
        raise NotFound("attach failed")
    try:
        rec = ctypes.string_at(addr, 512)
    finally:
        _libc.shmdt(addr)
    if rec[1] == 0:
        raise NotFound("empty socket name")
    version = struct.unpack_from("<I", rec, 256)[0]
    if version != VERSION:
        raise NotFound("version 0x%08x" % version)
    abstract = rec[0] == 0
    name = rec[1 if abstract else 0:256].split(b"\0", 1)[0]
    return {"abstract": abstract, "name": name, "version": version,
            "language": rec[264:].split(b"\0", 1)[0].decode(), "pid": cpid}


def connect(disc=None, timeout=10):
    """A connected stream socket to the daemon. An abstract name is padded
    with NUL bytes to the full address field, as the library does."""
    disc = disc or read_discovery()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    if disc["abstract"]:
        s.connect(b"\0" + disc["name"].ljust(107, b"\0"))
    else:
        s.connect(disc["name"])
    return s


# ---------------------------------------------------------------- requests

def build(code, header_size, words, items, client, fd=False):
    """A request: `words` maps header offsets to (struct format, value); each
    item is (offset word, bytes or None) appended in order; the client name
    is the last item, its offset in word 12; lengths are filled in."""
    payload = b""
    header = bytearray(header_size)
    for off, (fmt, val) in words.items():
        struct.pack_into("<" + fmt, header, off, val)
    for word, value in list(items) + [(12, client)]:
        if value is None:
            continue
        if isinstance(value, str):
            value = value.encode()
        struct.pack_into("<I", header, word, header_size + len(payload))
        payload += value + b"\0"
    struct.pack_into("<II", header, 0, header_size + len(payload), code | (FD_BIT if fd else 0))
    return bytes(header) + payload


def gset_request(section):
    return build(GSET, 16, {}, [], section)


def hop_request(client, fd=False, path=None, display=None, user=None, flags=0, pid=0, word8=0,
                word36=0, word44=0):
    words = {8: ("I", word8), 16: ("I", flags), 32: ("I", pid), 36: ("Q", word36), 44: ("Q", word44)}
    return build(HOP, 52, words, [(20, None if fd else path), (24, display), (28, user)], client, fd)


def quar_request(flags, obj_id=0, name=None, reason=None, third=None, fd=False, client="quar"):
    words = {16: ("I", flags), 20: ("q", obj_id)}
    return build(QUAR, 40, words, [(28, name), (32, reason), (36, third)], client, fd)


def chadd_request(client, first=None, second=None, fd=False):
    return build(CHADD, 24, {}, [(16, first), (20, second)], client, fd)


def send(sock, msg, fd=None):
    """Sends the message in one call; a descriptor goes with its first bytes."""
    anc = [] if fd is None else [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [fd]))]
    n = sock.sendmsg([msg], anc)
    if n < len(msg):
        sock.sendall(msg[n:])


def recv_response(sock):
    """One whole response, or None when the daemon closed the connection
    before a whole response had come."""
    buf = b""
    while len(buf) < 8 or len(buf) < struct.unpack_from("<I", buf)[0]:
        want = 8 - len(buf) if len(buf) < 8 else struct.unpack_from("<I", buf)[0] - len(buf)
        chunk = sock.recv(want)
        if not chunk:
            return None
        buf += chunk
    return buf


def exchange(sock, msg, fd=None):
    send(sock, msg, fd)
    return recv_response(sock)


# ---------------------------------------------------------------- responses

def word(resp, off):
    return struct.unpack_from("<I", resp, off)[0]


def error_text(resp):
    """The text of an error response (code 0), else None."""
    if resp is None or len(resp) < 13 or word(resp, 4) != 0:
        return None
    return resp[12:].split(b"\0", 1)[0].decode("utf-8", "replace")


def parse_gset(resp):
    assert word(resp, 4) == GSET and len(resp) >= 32, resp
    return {"words": list(struct.unpack_from("<5I", resp, 12)), "text": resp[32:]}


def split_strings(data):
    """NUL-terminated strings; the second value is the unterminated rest."""
    out = []
    while data:
        i = data.find(b"\0")
        if i < 0:
            return out, data
        out.append(data[:i].decode("utf-8", "replace"))
        data = data[i + 1:]
    return out, b""


def parse_scanlog(data):
    """Groups of four strings; the second value is True when the last group
    is incomplete."""
    strings, rest = split_strings(data)
    groups = [tuple(strings[i:i + 4]) for i in range(0, len(strings) - len(strings) % 4, 4)]
    return groups, bool(rest) or len(strings) % 4 != 0


def parse_hop(resp):
    assert word(resp, 4) == HOP and len(resp) >= 48, resp
    w8, action, av, as_, w24, w28, reason = struct.unpack_from("<7I", resp, 8)
    w36 = struct.unpack_from("<Q", resp, 36)[0]
    w44 = word(resp, 44)
    groups, incomplete = parse_scanlog(resp[48:])
    return {"action": action, "av": av, "as": as_, "reason": reason, "istag": w28, "word8": w8,
            "word24": w24, "word36": w36, "word44": w44, "scanlog": groups, "incomplete": incomplete}


def parse_quar(resp):
    assert word(resp, 4) == QUAR and len(resp) >= 16, resp
    flags = word(resp, 12)
    if flags & QUAR_FAILED:
        return {"flags": flags, "error": resp[16:].split(b"\0", 1)[0].decode(), "data": b""}
    return {"flags": flags, "error": None, "data": resp[16:]}


def parse_quar_list(data):
    recs = []
    while data:
        assert len(data) >= 32, data
        obj_id, size, date, count, _ = struct.unpack_from("<QqqII", data, 0)
        strings = []
        rest = data[32:]
        for _ in range(3):
            i = rest.index(b"\0")
            strings.append(rest[:i].decode())
            rest = rest[i + 1:]
        recs.append({"id": obj_id, "size": size, "date": date, "count": count, "name": strings[0],
                     "user": strings[1], "reason": strings[2]})
        data = rest
    return recs


# ---------------------------------------------------------------- event log

def el_record(source, level, text, second="", third=""):
    """The event-log record: 24-byte header, then three UTF-16LE texts."""
    texts = [t.encode("utf-16-le") + b"\0\0" for t in (text, second, third)]
    offs, pos = [], 24
    for t in texts:
        offs.append(pos)
        pos += len(t)
    return struct.pack("<6I", 24, source, level, *offs) + b"".join(texts)


def send_el(record, path=DAEMON_PATH, mtype=1):
    """Sends one record on the daemon's queue without waiting; returns 0 or
    the errno (ENOENT when the daemon has no queue)."""
    qid = _libc.msgget(ftok(path, 51), 0)
    if qid < 0:
        return ctypes.get_errno()
    buf = ctypes.create_string_buffer(struct.pack("<q", mtype) + record)
    if _libc.msgsnd(qid, buf, len(record), IPC_NOWAIT) != 0:
        return ctypes.get_errno()
    return 0


ENOENT, EAGAIN = _errno.ENOENT, _errno.EAGAIN
