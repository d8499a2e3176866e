"""Hostile clients that hold a server's connections without asking anything:
some send a request head one byte a second (and connect again when the
server closes them), others open a connection and stay silent. Run inside
the sandbox with Sandbox.start_call; they stop when the stop file exists or
their time is up, and report what they saw."""

import os
import selectors
import socket
import ssl
import time

HEAD = b"GET /update.ver HTTP/1.1\r\nHost: slow\r\nX-Slow: " + b"a" * 4000 + b"\r\n\r\n"


def client_hello():
    """The first flight of a TLS client, for payload: a handshake that comes
    one byte a second."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_side=False)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def hold(port, slow, silent, stop_file, seconds=60, payload=HEAD, addr="127.0.0.1"):
    """slow connections send payload one byte a second; silent ones send
    nothing. Returns {"closed": connections the server closed, "opened":
    connections made, "longest": the longest a slow connection lived}."""
    sel = selectors.DefaultSelector()
    stats = {"closed": 0, "opened": 0, "longest": 0.0}
    conns = {}

    def open_one(kind):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect((addr, port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return
        conns[s] = {"kind": kind, "sent": 0, "born": time.monotonic()}
        sel.register(s, selectors.EVENT_READ)
        stats["opened"] += 1

    for _ in range(slow):
        open_one("slow")
    for _ in range(silent):
        open_one("silent")
    end = time.monotonic() + seconds
    next_tick = time.monotonic()
    while time.monotonic() < end and not os.path.exists(stop_file):
        timeout = max(0.0, min(next_tick, end) - time.monotonic())
        for key, _ in sel.select(timeout):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if data:
                continue
            info = conns.pop(s)
            sel.unregister(s)
            s.close()
            stats["closed"] += 1
            if info["kind"] == "slow":
                stats["longest"] = max(stats["longest"], time.monotonic() - info["born"])
            open_one(info["kind"])
        if time.monotonic() >= next_tick:
            next_tick += 1.0
            for s, info in list(conns.items()):
                if info["kind"] != "slow" or info["sent"] >= len(payload):
                    continue
                try:
                    if s.send(payload[info["sent"]:info["sent"] + 1]) == 1:
                        info["sent"] += 1
                except (BlockingIOError, OSError):
                    pass
    for s in conns:
        s.close()
    return stats
