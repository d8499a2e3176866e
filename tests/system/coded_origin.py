"""The origin of http_origin.py with bodies in content codings (run inside the
sandbox as a script, beside http_origin.py):

GET /coded/C/N[/eicar]  N pattern bytes (with the EICAR test file in their
                   middle with /eicar) in the codings C, applied in turn and
                   named so in Content-Encoding: C is one coding or several
                   joined by "+" ("deflate+gzip"). gzip, deflate (the zlib
                   form), rawdeflate (raw deflate, labelled "deflate") are
                   coded for real, and so are br and zstd by the brotli and
                   zstd programs (where they are installed); any other name
                   (compress) only labels the bytes. "lines-A-B" sends the codings A and B
                   as two Content-Encoding lines.
GET /page/S        a small HTML page with the EICAR test file in a paragraph
                   (with S "clean": a word there instead), sent as S says:
                   "no-status-line" (the page alone and the close, as HTTP/0.9
                   answered), "bare-cr" (framed by its Content-Length, a bare
                   CR before a Transfer-Encoding: chunked line, the page in
                   chunks), or in codings as /coded/ names them ("br",
                   "gzip+br", "clean+gzip": the clean page in gzip)
GET /fetches.html?A,B,...  a page that fetches /page/A, /page/B ... and shows,
                   a line each, "A <status> <the text that came>" (or
                   "A failed" when no answer came)
"""

import gzip
import shutil
import subprocess
import sys
import zlib

import http_origin
from http_origin import EICAR, Server, pattern

LABELS = {"rawdeflate": "deflate"}
# What a client offers in Accept-Encoding, and what an origin behind the
# agents is offered of it: only the codings whose bodies the daemon reads.
OFFERS = (
    ("gzip, deflate, br, zstd", ["gzip, deflate"]),  # chromium's offer
    ("br", ["identity"]),
    ("gzip;q=1.0, br;q=0.9, *;q=0.1", ["gzip;q=1.0"]),
    ("identity", ["identity"]),
)
CODERS = {"br": ["brotli", "-c"], "zstd": ["zstd", "-c", "-q"]}


def accept_encodings(headers):
    """The Accept-Encoding values of a request header block as /headers
    shows it."""
    return [line.split(":", 1)[1].strip() for line in headers.decode().splitlines()
            if line.lower().startswith("accept-encoding:")]


def coded_body(n, eicar=False):
    """The body of /coded/.../n before its coding."""
    body = pattern(n)
    if eicar:
        body = body[:n // 2] + EICAR + body[n // 2 + len(EICAR):]
    return body


def encode(data, coding):
    if coding == "gzip":
        return gzip.compress(data)
    if coding == "deflate":
        return zlib.compress(data)
    if coding == "rawdeflate":
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        return c.compress(data) + c.flush()
    if coding in CODERS and shutil.which(CODERS[coding][0]):
        return subprocess.run(CODERS[coding], input=data, stdout=subprocess.PIPE, check=True).stdout
    return data


PAGE = b"<html><body><p>" + EICAR + b"</p></body></html>\n"
CLEAN_PAGE = b"<html><body><p>a clean page</p></body></html>\n"
FETCHES = """<html><body><pre id="log"></pre><script>
const log = document.getElementById("log");
(async () => {
  for (const name of location.search.slice(1).split(",")) {
    try {
      const r = await fetch("/page/" + name, {cache: "no-store"});
      const text = (await r.text()).replace(/\\s+/g, " ");
      log.textContent += name + " " + r.status + " " + text + "\\n";
    } catch (e) {
      log.textContent += name + " failed\\n";
    }
  }
  log.textContent += "done\\n";
})();
</script></body></html>
"""


def chunked(data, size):
    pieces = [data[i:i + size] for i in range(0, len(data), size)]
    return b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"


def page_answer(spec):
    """The bytes of /page/spec's answer."""
    if spec == "no-status-line":
        return PAGE
    if spec == "bare-cr":
        body = chunked(PAGE, 8)
        return (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX: y\rTransfer-Encoding: chunked\r\n"
                b"Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body))
    codings = spec.split("+")
    data = CLEAN_PAGE if codings[0] == "clean" else PAGE
    codings = codings[1:] if codings[0] == "clean" else codings
    for c in codings:
        data = encode(data, c)
    label = ", ".join(LABELS.get(c, c) for c in codings)
    return (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: %s\r\nContent-Length: %d\r\n"
            b"Connection: close\r\n\r\n%s" % (label.encode(), len(data), data))


class Handler(http_origin.Handler):
    def do_GET(self):
        parts = self.path.split("/")
        if parts[1] == "page":
            self.wfile.write(page_answer(parts[2]))
            self.close_connection = True
            return None
        if parts[1].startswith("fetches.html"):
            return self.send_body(FETCHES.encode(), "text/html")
        if parts[1] != "coded":
            return super().do_GET()
        spec, n = parts[2], int(parts[3])
        data = coded_body(n, len(parts) > 4 and parts[4] == "eicar")
        lines = spec.split("-")[1:] if spec.startswith("lines-") else None
        codings = lines or spec.split("+")
        for c in codings:
            data = encode(data, c)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if lines:
            for c in lines:
                self.send_header("Content-Encoding", LABELS.get(c, c))
        else:
            self.send_header("Content-Encoding", ", ".join(LABELS.get(c, c) for c in codings))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


if __name__ == "__main__":
    host, port = sys.argv[1], int(sys.argv[2])
    server = Server((host, port), Handler)
    print("ready", flush=True)
    server.serve_forever()
