"""HTTP/1.1 clients that pipeline many GETs on each of several connections
at once and keep of every answer its status, length and SHA256: what the
pipelining tests and the benchmarks compare with the objects the origin
serves, so that a proxy that hands a receiver any other bytes fails them."""

import hashlib
import socket
import threading


def read_answer(f):
    """One answer from a buffered socket file: (status, body), None at a
    close before its status line. Framed by Content-Length or chunks."""
    line = f.readline()
    if not line:
        return None
    status = int(line.split()[1])
    length = None
    chunked = False
    while True:
        h = f.readline()
        if h in (b"\r\n", b"\n", b""):
            break
        name, _, value = h.partition(b":")
        name = name.strip().lower()
        if name == b"content-length":
            length = int(value)
        elif name == b"transfer-encoding" and b"chunked" in value.lower():
            chunked = True
    if not chunked:
        return status, f.read(length or 0)
    body = []
    while True:
        size = int(f.readline().split(b";")[0], 16)
        if size == 0:
            while f.readline() not in (b"\r\n", b"\n", b""):
                pass
            return status, b"".join(body)
        body.append(f.read(size))
        f.readline()


def at_once(fn, count, bound):
    """fn(k) for k below count, each on a thread of its own, all at once;
    returns once every one has ended (or the bound has passed)."""
    threads = [threading.Thread(target=fn, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(bound)


def pipelined(port, orders, bound=240.0):
    """On a connection to 127.0.0.1:port per order, all at once: a GET of
    every URL of the order (absolute, as to a proxy) sent in one go, then
    the answers read in turn. Per connection the (status, length, sha256)
    of each answer, fewer where the connection closed."""
    results = [None] * len(orders)

    def one(k):
        got = []
        results[k] = got
        s = socket.create_connection(("127.0.0.1", port), timeout=bound)
        try:
            requests = []
            for url in orders[k]:
                host = url.split("/")[2]
                requests.append(b"GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (url.encode(), host.encode()))
            sender = threading.Thread(target=s.sendall, args=(b"".join(requests),), daemon=True)
            sender.start()
            f = s.makefile("rb")
            for _ in orders[k]:
                a = read_answer(f)
                if a is None:
                    break
                got.append((a[0], len(a[1]), hashlib.sha256(a[1]).hexdigest()))
        finally:
            s.close()

    at_once(one, len(orders), bound)
    return results


def orders_of(urls):
    """Four orders of the same URLs, so that answers of every size are under
    way beside each other: as given, reversed, interleaved, by name."""
    return [list(urls), list(urls)[::-1], list(urls)[1::2] + list(urls)[::2], sorted(urls)]
