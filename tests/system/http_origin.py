"""A small origin server for the HTTP agent's system tests (run inside the
sandbox as a script): HTTP/1.1 with keep-alive on one port.

GET /bytes/N       N bytes of a fixed pattern, with Content-Length
                   (these and /eicar/start|end/N answer "Range: bytes=A-B"
                   with a 206 of that piece)
GET /chunked/N[/P] N pattern bytes sent chunked in pieces of P (1000), a trailer
GET /close/N       N pattern bytes, no length: the body ends with the close
GET /eicar         the EICAR test file
GET /eicar/start/N, /eicar/end/N   N bytes with the EICAR test file first or last
GET /deflate/N     N pattern bytes labelled Content-Encoding: deflate
GET /slow/N/S[/eicar]  N pattern bytes (the last of them the EICAR test file
                   with /eicar) with Content-Length, sent over S seconds
An absolute-form request (a proxy's) is served alike, with the response
header X-Absolute-Form naming the authority it carried.
GET /marked/N      N pattern bytes after the stand-in daemon's clean marker
GET /early/N       a 103 interim answer, then N pattern bytes
GET /te-gzip/N     N pattern bytes gzip-compressed, sent with
                   Transfer-Encoding: gzip and their Content-Length
GET /headers       the request header block as the origin received it
GET /events/N/S/MS[/eicarK]  a text/event-stream of N events (0: endless) of
                   about S bytes, one every MS ms (the Kth the EICAR test file)
GET /framed-events/F/N/S/MS  a text/event-stream of N events as above, framed
                   by F: "chunked" (one chunk an event) or "length" (one
                   Content-Length for all), on a kept connection
GET /gzip-events/MS  the EICAR test file gzip-compressed, served as a
                   text/event-stream download (an attachment) with its
                   Content-Length: its header's comment holds an empty line,
                   and the bytes after it follow MS ms after the ones before
GET /sse.html      a page whose EventSource shows what /events/5/10/100 sends
GET /sse-finite.html  the same for /framed-events/chunked/10/2000/1 and
                   /framed-events/length/10/2000/1, lines labelled "chunked"
                   and "length"
GET /ws            a WebSocket handshake (101), then the client's first text
                   message echoed back
GET /ws.html       a page that opens a WebSocket to /ws on ports 8443 and
                   8080 of 127.0.0.1 and shows what became of each; it holds
                   a GET /hold open until both have closed (then GET
                   /release), so that headless chromium's virtual time,
                   which runs on while only WebSockets are open, waits
GET /hold          an answer once /release is asked for (20 s at most)
POST|PUT /upload   200 with "sha256 <hex> <length>" of the body read
POST /headers      the request header block, once the body is read
"""

import base64
import gzip
import hashlib
import http.server
import re
import socketserver
import struct
import sys
import threading
import time
import zlib

CLEAN_MARKER = b"TOLVA-STANDIN-CLEAN"
EICAR = (b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*")


def pattern(n):
    unit = bytes(range(256))
    return (unit * (n // 256 + 1))[:n]


def with_eicar(n, where):
    """n pattern bytes whose first (where "start") or last ones are the
    EICAR test file."""
    body = pattern(n - len(EICAR))
    return EICAR + body if where == "start" else body + EICAR


def gzip_with_blank_line(data):
    """A gzip member of data whose header comment holds an empty line (an
    event's end, to a reader of event streams): (the bytes up to that line's
    end, the rest)."""
    comment = b"notes\n\nend"
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
    body = deflate.compress(data) + deflate.flush()
    head = b"\x1f\x8b\x08\x10\0\0\0\0\x00\x03" + comment + b"\0"
    member = head + body + struct.pack("<II", zlib.crc32(data), len(data))
    cut = member.index(b"\n\n") + 2
    return member[:cut], member[cut:]


# A page that shows what became of a WebSocket to each of two ports.
WS_PAGE = b"""<html><body><pre id="log"></pre><script>
const log = document.getElementById("log");
fetch("/hold");
let open_sockets = 2;
function open(port) {
  const ws = new WebSocket("ws://127.0.0.1:" + port + "/ws");
  ws.onopen = () => { log.textContent += port + " open\\n"; ws.send("hello"); };
  ws.onmessage = (e) => { log.textContent += port + " echo " + e.data + "\\n"; ws.close(); };
  ws.onclose = (e) => {
    log.textContent += port + " closed " + e.code + "\\n";
    if (--open_sockets == 0) fetch("/release");
  };
}
open(8443);
open(8080);
</script></body></html>
"""


def sse_page(sources):
    """A page that shows what its EventSources receive: one for each
    (label, path), its lines starting with the label."""
    watches = "".join('watch("%s", "%s");\n' % source for source in sources)
    return ("""<html><body><pre id="log"></pre><script>
const log = document.getElementById("log");
function watch(label, path) {
  const es = new EventSource(path);
  es.onmessage = (e) => { log.textContent += label + "got " + e.data.split(" ").slice(0, 2).join(" ") + "\\n"; };
  es.onerror = () => { log.textContent += label + "closed\\n"; es.close(); };
}
""" + watches + "</script></body></html>\n").encode()


RELEASED = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_response(self, code, message=None):
        super().send_response(code, message)
        if getattr(self, "absolute", None):
            self.send_header("X-Absolute-Form", self.absolute)

    def parse_request(self):
        ok = super().parse_request()
        self.absolute = None
        if ok and self.path.startswith("http://"):
            rest = self.path[len("http://"):]
            self.absolute, _, path = rest.partition("/")
            self.path = "/" + path
        return ok

    def send_body(self, body, ctype="application/octet-stream", ranged=False):
        piece = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", "")) if ranged else None
        if piece and int(piece.group(1)) <= int(piece.group(2)) < len(body):
            first, last = int(piece.group(1)), int(piece.group(2))
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, len(body)))
            body = body[first:last + 1]
        else:
            self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_events(self, count, size, ms, mark):
        """A text/event-stream answer ended by the close: count events (0:
        without end) of about size bytes, one every ms milliseconds; with
        mark "eicarN" the Nth event's data is the EICAR test file."""
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        n = 0
        try:
            while count == 0 or n < count:
                n += 1
                data = EICAR.decode() if mark == "eicar%d" % n else "event %d %s" % (n, "x" * size)
                self.wfile.write(("id: %d\ndata: %s\n\n" % (n, data)).encode())
                self.wfile.flush()
                time.sleep(ms / 1000.0)
        except OSError:
            pass

    def send_framed_events(self, framing, count, size, ms):
        """A finite text/event-stream answer of count events framed by
        chunks or by one Content-Length; the connection is kept."""
        events = [("id: %d\ndata: event %d %s\n\n" % (n, n, "x" * size)).encode() for n in range(1, count + 1)]
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        if framing == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(sum(map(len, events))))
        self.end_headers()
        for n, event in enumerate(events):
            self.wfile.write(b"%x\r\n%s\r\n" % (len(event), event) if framing == "chunked" else event)
            if framing == "chunked" and n == len(events) - 1:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            if n < len(events) - 1:
                time.sleep(ms / 1000.0)

    def websocket_echo(self):
        """The handshake, then the client's first (masked, short) text
        message back in a frame of the server's."""
        key = self.headers.get("Sec-WebSocket-Key", "") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
        self.send_response(101, "Switching Protocols")
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", base64.b64encode(hashlib.sha1(key.encode()).digest()).decode())
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        first = self.rfile.read(2)
        if len(first) < 2 or (first[1] & 0x7f) > 125:
            return
        mask = self.rfile.read(4)
        data = bytes(c ^ mask[i % 4] for i, c in enumerate(self.rfile.read(first[1] & 0x7f)))
        self.wfile.write(bytes([0x81, len(data)]) + data)
        self.wfile.flush()

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        parts = self.path.split("/")
        if parts[1] == "bytes":
            self.send_body(pattern(int(parts[2])), ranged=True)
        elif parts[1] == "eicar" and len(parts) > 3:
            self.send_body(with_eicar(int(parts[3]), parts[2]), ranged=True)
        elif parts[1] == "eicar":
            self.send_body(EICAR)
        elif parts[1] == "deflate":
            body = pattern(int(parts[2]))
            self.send_response(200)
            self.send_header("Content-Encoding", "deflate")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif parts[1] == "marked":
            self.send_body(CLEAN_MARKER + pattern(int(parts[2])))
        elif parts[1] == "early":
            self.wfile.write(b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n")
            self.send_body(pattern(int(parts[2])))
        elif parts[1] == "te-gzip":
            body = gzip.compress(pattern(int(parts[2])))
            self.send_response(200)
            self.send_header("Transfer-Encoding", "gzip")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif parts[1] == "headers":
            self.send_body(bytes(self.headers), "text/plain")
        elif parts[1] == "chunked":
            body = pattern(int(parts[2]))
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Trailer", "X-Sum")
            self.end_headers()
            step = int(parts[3]) if len(parts) > 3 else 1000
            for i in range(0, len(body), step):
                piece = body[i:i + step]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\nX-Sum: done\r\n\r\n")
        elif parts[1] == "events":
            self.send_events(int(parts[2]), int(parts[3]), int(parts[4]), parts[5] if len(parts) > 5 else "")
        elif parts[1] == "framed-events":
            self.send_framed_events(parts[2], int(parts[3]), int(parts[4]), int(parts[5]))
        elif parts[1] == "gzip-events":
            first, rest = gzip_with_blank_line(EICAR)
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Content-Disposition", 'attachment; filename="eicar.gz"')
            self.send_header("Content-Length", str(len(first) + len(rest)))
            self.end_headers()
            self.wfile.write(first)
            self.wfile.flush()
            time.sleep(int(parts[2]) / 1000.0)
            self.wfile.write(rest)
        elif parts[1] == "ws":
            self.websocket_echo()
        elif parts[1] == "hold":
            RELEASED.wait(20)
            RELEASED.clear()
            self.send_body(b"released", "text/plain")
        elif parts[1] == "release":
            RELEASED.set()
            self.send_body(b"ok", "text/plain")
        elif parts[1] == "ws.html":
            self.send_body(WS_PAGE, "text/html")
        elif parts[1] == "sse.html":
            self.send_body(sse_page([("", "/events/5/10/100")]), "text/html")
        elif parts[1] == "sse-finite.html":
            self.send_body(sse_page([("%s " % f, "/framed-events/%s/10/2000/1" % f) for f in ("chunked", "length")]),
                           "text/html")
        elif parts[1] == "close":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(pattern(int(parts[2])))
            self.close_connection = True
        elif parts[1] == "slow":
            body = pattern(int(parts[2]))
            if len(parts) > 4 and parts[4] == "eicar":
                body = body[:len(body) - len(EICAR)] + EICAR
            seconds = float(parts[3])
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            steps = 20
            for i in range(steps):
                self.wfile.write(body[i * len(body) // steps:(i + 1) * len(body) // steps])
                self.wfile.flush()
                time.sleep(seconds / steps)
        else:
            self.send_error(404)

    def do_POST(self):
        if "chunked" in self.headers.get("Transfer-Encoding", ""):
            data = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                data += self.rfile.read(size)
                self.rfile.readline()
        else:
            data = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/headers":
            return self.send_body(bytes(self.headers), "text/plain")
        self.send_body(("sha256 %s %d" % (hashlib.sha256(data).hexdigest(), len(data))).encode(), "text/plain")

    do_PUT = do_POST


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


if __name__ == "__main__":
    host, port = sys.argv[1], int(sys.argv[2])
    server = Server((host, port), Handler)
    print("ready", flush=True)
    server.serve_forever()
