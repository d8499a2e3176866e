"""TLS client of the HTTP server library's tests (Python standard library only).

Usage: tls_client.py PORT CAFILE MODE
  get        one GET of /hello.txt, prints the raw response
  pipelined  two requests in one write, read slowly; prints both responses
  split      sends its first TLS record in two pieces while a second
             connection is served meanwhile; prints "A:<body> B:<body>"
  close      an HTTP/1.0 GET; prints the response and "EOF" once the server closed
  coalesced  sends the end of its handshake and its first request in one
             write, as a loaded client may; prints the response
Every socket operation has a time-out.
"""
import socket
import ssl
import sys

TIMEOUT = 40


def context(cafile):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(cafile)
    return ctx


def read_response(sock, buf=b"", head=False):
    # A bytearray grows in place: joining bytes objects anew for every piece
    # of a large body costs quadratic time, which on a loaded machine is
    # longer than any time-out.
    buf = bytearray(buf)
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            return bytes(buf), b""
        buf += chunk
    end = buf.index(b"\r\n\r\n") + 4
    length = 0
    for line in bytes(buf[:end]).split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    while len(buf) < end + length:
        chunk = sock.recv(1000)
        if not chunk:
            break
        buf += chunk
    return bytes(buf[: end + length]), bytes(buf[end + length:])


def connect(port, ctx, rcvbuf=None):
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.settimeout(TIMEOUT)
    if rcvbuf:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    raw.connect(("127.0.0.1", port))
    return ctx.wrap_socket(raw, server_hostname="localhost")


def memory_tls(port, ctx):
    raw = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    return raw, ctx.wrap_bio(incoming, outgoing, server_hostname="localhost"), incoming, outgoing


def finish_handshake(raw, obj, incoming, outgoing):
    while True:
        try:
            obj.do_handshake()
            return
        except ssl.SSLWantReadError:
            pending = outgoing.read()
            if pending:
                raw.sendall(pending)
            data = raw.recv(65536)
            if not data:
                raise SystemExit("closed during handshake")
            incoming.write(data)


def get_over_memory_tls(raw, obj, incoming, outgoing):
    obj.write(b"GET /hello.txt HTTP/1.1\r\n\r\n")
    raw.sendall(outgoing.read())
    plain = b""
    while b"hello world\n" not in plain:
        try:
            plain += obj.read(65536)
        except ssl.SSLWantReadError:
            data = raw.recv(65536)
            if not data:
                break
            incoming.write(data)
    return plain


def main():
    port, cafile, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    ctx = context(cafile)
    out = sys.stdout.buffer
    if mode == "get":
        with connect(port, ctx) as s:
            s.sendall(b"GET /hello.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
            resp, _ = read_response(s)
            out.write(resp)
    elif mode == "pipelined":
        with connect(port, ctx, rcvbuf=4096) as s:
            s.sendall(b"GET /big.bin HTTP/1.1\r\n\r\nGET /hello.txt HTTP/1.1\r\n\r\n")
            first, rest = read_response(s)
            second, _ = read_response(s, rest)
            out.write(b"%d %d\n" % (len(first), len(second)))
            out.write(first)
            out.write(second)
    elif mode == "split":
        raw, obj, incoming, outgoing = memory_tls(port, ctx)
        try:
            obj.do_handshake()
        except ssl.SSLWantReadError:
            pass
        hello = outgoing.read()
        raw.sendall(hello[:10])
        # Meanwhile another connection is served in full.
        with connect(port, ctx) as other:
            other.sendall(b"GET /hello.txt HTTP/1.1\r\n\r\n")
            b_resp, _ = read_response(other)
        raw.sendall(hello[10:])
        finish_handshake(raw, obj, incoming, outgoing)
        pending = outgoing.read()
        if pending:
            raw.sendall(pending)
        plain = get_over_memory_tls(raw, obj, incoming, outgoing)
        out.write(b"A:" + plain.split(b"\r\n\r\n", 1)[-1] + b" B:" + b_resp.split(b"\r\n\r\n", 1)[-1])
        raw.close()
    elif mode == "coalesced":
        raw, obj, incoming, outgoing = memory_tls(port, ctx)
        finish_handshake(raw, obj, incoming, outgoing)
        # The handshake's last flight is still in outgoing: it leaves with the request.
        out.write(get_over_memory_tls(raw, obj, incoming, outgoing))
        raw.close()
    elif mode == "close":
        with connect(port, ctx) as s:
            s.sendall(b"GET /hello.txt HTTP/1.0\r\n\r\n")
            resp, rest = read_response(s)
            out.write(resp)
            try:
                more = s.recv(100)
            except (ssl.SSLEOFError, ConnectionResetError):
                more = b""
            if not more and not rest:
                out.write(b"EOF")
    return 0


if __name__ == "__main__":
    sys.exit(main())
