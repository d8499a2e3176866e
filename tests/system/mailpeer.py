"""Small scripted mail servers that stand behind the protocol proxies in the
system tests. Run as a program inside a sandbox host:

    python3 mailpeer.py pop3|smtp|imap PORT LOGFILE [MAILDIR]

Each connection is served in a thread; every byte received from a client is
appended to LOGFILE (flushed at once), so a test reads exactly what reached
the server. MAILDIR holds the mailbox: files 1, 2, ... with the raw messages
(CR LF lines). SMTP writes each received message to MAILDIR/in.N (and
answers it only after the seconds in MAILDIR/reply_delay, when that file
exists). The
server writes "ready" to LOGFILE + ".ready" once it listens.
"""

import os
import socket
import sys
import threading
import time

from wire import EICAR

LOCK = threading.Lock()


class Conn:
    def __init__(self, sock, log):
        self.sock = sock
        self.log = log
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def readline(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            with LOCK:
                self.log.write(chunk)
                self.log.flush()
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line + b"\n"


def messages(maildir):
    out = []
    n = 1
    while maildir and os.path.exists(os.path.join(maildir, str(n))):
        with open(os.path.join(maildir, str(n)), "rb") as f:
            out.append(f.read())
        n += 1
    return out


def stuffed(msg):
    lines = msg.split(b"\r\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return b"".join((b"." + l if l.startswith(b".") else l) + b"\r\n" for l in lines)


def pop3(c, maildir):
    msgs = messages(maildir)
    c.send(b"+OK fake pop3 ready\r\n")
    while True:
        line = c.readline()
        if line is None:
            return
        words = line.strip().split()
        cmd = words[0].upper() if words else b""
        args = words[1:]
        if cmd == b"CAPA":
            c.send(b"+OK list follows\r\nUSER\r\nSTLS\r\nUIDL\r\nTOP\r\n.\r\n")
        elif cmd in (b"USER", b"PASS", b"NOOP", b"RSET", b"APOP"):
            c.send(b"+OK\r\n")
        elif cmd == b"AUTH" and args:
            c.send(b"+ \r\n")
            if c.readline() is None:
                return
            c.send(b"+OK authenticated\r\n")
        elif cmd == b"AUTH":
            c.send(b"+OK mechanisms\r\nPLAIN\r\n.\r\n")
        elif cmd == b"STAT":
            c.send(b"+OK %d %d\r\n" % (len(msgs), sum(len(m) for m in msgs)))
        elif cmd in (b"LIST", b"UIDL") and not args:
            body = b"".join(b"%d %s\r\n" % (i + 1, (b"%d" % len(m)) if cmd == b"LIST" else b"uid%d" % (i + 1))
                            for i, m in enumerate(msgs))
            c.send(b"+OK\r\n" + body + b".\r\n")
        elif cmd in (b"LIST", b"UIDL"):
            c.send(b"+OK %s 1\r\n" % args[0])
        elif cmd in (b"RETR", b"TOP"):
            i = int(args[0]) if args and args[0].isdigit() else 0
            if not 1 <= i <= len(msgs):
                c.send(b"-ERR no such message\r\n")
                continue
            c.send(b"+OK message follows\r\n" + stuffed(msgs[i - 1]) + b".\r\n")
        elif cmd == b"QUIT":
            c.send(b"+OK bye\r\n")
            return
        else:
            c.send(b"-ERR unknown command\r\n")


def smtp(c, maildir):
    c.send(b"220 fake.example ESMTP\r\n")
    count = [0]
    while True:
        line = c.readline()
        if line is None:
            return
        cmd = line.strip().upper()
        if cmd.startswith(b"EHLO"):
            c.send(b"250-fake.example\r\n250-PIPELINING\r\n250-STARTTLS\r\n250-CHUNKING\r\n250 8BITMIME\r\n")
        elif cmd.startswith(b"DATA"):
            c.send(b"354 go ahead\r\n")
            data = b""
            while True:
                l = c.readline()
                if l is None:
                    return
                if l == b".\r\n":
                    break
                data += l
            with LOCK:
                count[0] += 1
                n = len([f for f in os.listdir(maildir) if f.startswith("in.")]) + 1
                with open(os.path.join(maildir, "in.%d" % n), "wb") as f:
                    f.write(data)
            # A slow server: the message is stored, its reply comes later.
            delay = os.path.join(maildir, "reply_delay")
            if os.path.exists(delay):
                with open(delay) as f:
                    time.sleep(float(f.read()))
            c.send(b"250 2.0.0 queued as Q%d\r\n" % n)
        elif cmd.startswith(b"QUIT"):
            c.send(b"221 bye\r\n")
            return
        elif cmd.startswith(b"AUTH"):
            if len(cmd.split()) < 3:
                c.send(b"334 \r\n")
                if c.readline() is None:
                    return
            c.send(b"235 2.7.0 authenticated\r\n")
        else:
            c.send(b"250 ok\r\n")


def mime_sections(msg):
    """Header, text and the numbered parts (MIME header, body) of a message
    with one multipart level."""
    head, _, text = msg.partition(b"\r\n\r\n")
    head += b"\r\n\r\n"
    parts = {}
    low = head.lower()
    i = low.find(b"boundary=\"")
    if i >= 0:
        boundary = head[i + 10:head.index(b"\"", i + 10)]
        chunks = text.split(b"--" + boundary)
        for n, chunk in enumerate(chunks[1:-1], 1):
            chunk = chunk[2:]  # the CR LF after the delimiter
            if chunk.endswith(b"\r\n"):
                chunk = chunk[:-2]  # the CR LF before the next delimiter belongs to it
            mh, _, body = chunk.partition(b"\r\n\r\n")
            parts[str(n)] = (mh + b"\r\n\r\n", body)
    return head, text, parts


def fetch_item(msg, item):
    """(name in the answer, bytes) for one FETCH item, or None."""
    head, text, parts = mime_sections(msg)
    u = item.upper()
    peek = u.startswith(b"BODY.PEEK[")
    if u.startswith(b"BODY[") or peek:
        sec = item[item.index(b"[") + 1:item.index(b"]")]
        name = b"BODY[" + sec + b"]"
        su = sec.upper()
        if su == b"":
            return name, msg
        if su == b"HEADER":
            return name, head
        if su == b"TEXT":
            return name, text
        if su.endswith(b".MIME"):
            return name, parts[sec[:-5].decode()][0]
        return name, parts[sec.decode()][1]
    if u == b"RFC822":
        return b"RFC822", msg
    if u == b"RFC822.HEADER":
        return b"RFC822.HEADER", head
    if u == b"RFC822.TEXT":
        return b"RFC822.TEXT", text
    return None


def imap_items(text):
    """FETCH items of an argument text, brackets kept together."""
    text = text.strip()
    if text.startswith(b"(") and text.endswith(b")"):
        text = text[1:-1]
    items, cur, depth = [], b"", 0
    for ch in text:
        ch = bytes([ch])
        if ch in b"[(":
            depth += 1
        if ch in b"])":
            depth -= 1
        if ch == b" " and depth == 0:
            if cur:
                items.append(cur)
            cur = b""
        else:
            cur += ch
    if cur:
        items.append(cur)
    return items


def imap_command(c):
    """One command with its literals read: (line text, [literals])."""
    line = c.readline()
    if line is None:
        return None, None
    lits = []
    full = line
    while line.rstrip(b"\r\n").endswith(b"}") and b"{" in line:
        n = line.rstrip(b"\r\n")
        size = int(n[n.rindex(b"{") + 1:-1].rstrip(b"+"))
        if not n.endswith(b"+}"):
            c.send(b"+ go ahead\r\n")
        while len(c.buf) < size:
            chunk = c.sock.recv(65536)
            if not chunk:
                return None, None
            with LOCK:
                c.log.write(chunk)
                c.log.flush()
            c.buf += chunk
        lits.append(c.buf[:size])
        c.buf = c.buf[size:]
        line = c.readline()
        if line is None:
            return None, None
        full += b"<lit>" + line
    return full, lits


def imap(c, maildir):
    msgs = messages(maildir)
    c.send(b"* OK fake imap ready\r\n")
    while True:
        line, lits = imap_command(c)
        if line is None:
            return
        words = line.split(None, 2)
        if len(words) < 2:
            c.send(b"* BAD what\r\n")
            continue
        tag, cmd = words[0], words[1].upper()
        rest = words[2] if len(words) > 2 else b""
        if cmd == b"CAPABILITY":
            c.send(b"* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n%s OK done\r\n" % tag)
        elif cmd == b"AUTHENTICATE":
            c.send(b"+ \r\n")
            if c.readline() is None:
                return
            c.send(b"%s OK authenticated\r\n" % tag)
        elif cmd in (b"LOGIN", b"SELECT", b"EXAMINE", b"NOOP", b"APPEND"):
            if cmd == b"SELECT":
                c.send(b"* %d EXISTS\r\n" % len(msgs))
            c.send(b"%s OK %s done\r\n" % (tag, cmd))
        elif cmd in (b"FETCH", b"UID"):
            if cmd == b"UID":
                rest = rest.split(None, 1)[1]
            num, _, items = rest.partition(b" ")
            msg = msgs[int(num) - 1]
            out = b"* %s FETCH (" % num
            first = True
            for item in imap_items(items):
                if item.upper() == b"FLAGS":
                    out += (b"" if first else b" ") + b"FLAGS (\\Seen)"
                    first = False
                    continue
                got = fetch_item(msg, item)
                if got is None:
                    continue
                name, data = got
                out += (b"" if first else b" ") + name + b" {%d}\r\n" % len(data) + data
                first = False
            c.send(out + b")\r\n%s OK FETCH done\r\n" % tag)
        elif cmd == b"XHUGE":
            # A message of 2 GiB, as a server announces it: its first bytes.
            c.send(b"* 1 FETCH (BODY[] {2147483648}\r\n" + EICAR + b"\r\n")
            return
        elif cmd == b"XLONG":
            # An item whose name alone is longer than any line the agent
            # holds, before the literal it names.
            c.send(b"* 1 FETCH (X" + b"L" * 70000 + b" {%d}\r\n" % len(EICAR) + EICAR + b")\r\n")
            c.send(b"%s OK FETCH done\r\n" % tag)
        elif cmd == b"LOGOUT":
            c.send(b"* BYE logging out\r\n%s OK LOGOUT done\r\n" % tag)
            return
        else:
            c.send(b"%s BAD unknown\r\n" % tag)


def ftp(c, maildir):
    """A small FTP server: files of MAILDIR by name; STOR writes up.NAME;
    RETR abort.bin sends a part and waits for the ABOR."""
    c.send(b"220 fake ftp ready\r\n")
    pasv = None
    active = None
    while True:
        line = c.readline()
        if line is None:
            return
        words = line.strip().split(None, 1)
        cmd = words[0].upper() if words else b""
        arg = words[1].decode() if len(words) > 1 else ""
        if cmd == b"USER":
            c.send(b"331 password please\r\n")
        elif cmd == b"PASS":
            c.send(b"230 logged in\r\n")
        elif cmd in (b"TYPE", b"MODE", b"STRU", b"APPE", b"REST"):
            c.send(b"200 ok\r\n")
        elif cmd == b"NOOP":
            c.send(b"200 NOOP ok\r\n")
        elif cmd == b"PASV":
            pasv = socket.socket()
            pasv.bind((c.sock.getsockname()[0], 0))
            pasv.listen(1)
            a, p = pasv.getsockname()
            c.send(b"227 Entering Passive Mode (%s,%d,%d)\r\n" % (a.replace(".", ",").encode(), p >> 8, p & 255))
        elif cmd == b"PORT":
            n = [int(x) for x in arg.split(",")]
            active = ("%d.%d.%d.%d" % tuple(n[:4]), n[4] * 256 + n[5])
            c.send(b"200 PORT ok\r\n")
        elif cmd in (b"RETR", b"LIST", b"STOR"):
            if cmd == b"RETR" and not os.path.exists(os.path.join(maildir, arg)):
                c.send(b"550 no such file\r\n")
                continue
            c.send(b"150 opening data connection\r\n")
            if pasv is not None:
                d, _ = pasv.accept()
                pasv.close()
                pasv = None
            else:
                d = socket.create_connection(active, timeout=10)
            if cmd == b"RETR" and arg == "abort.bin":
                # A part of the file, then the ABOR's two replies in one write.
                d.sendall(b"x" * 1000)
                if c.readline() is None:
                    return
                d.close()
                c.send(b"426 transfer aborted\r\n226 ABOR successful\r\n")
                continue
            if cmd == b"RETR":
                with open(os.path.join(maildir, arg), "rb") as f:
                    d.sendall(f.read())
            elif cmd == b"LIST":
                d.sendall(b"".join(b"-rw-r--r-- 1 u g %d Jan 1 00:00 %s\r\n" % (
                    os.path.getsize(os.path.join(maildir, f)), f.encode()) for f in sorted(os.listdir(maildir))))
            else:
                data = b""
                while True:
                    chunk = d.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                with open(os.path.join(maildir, "up." + arg), "wb") as f:
                    f.write(data)
            d.close()
            c.send(b"226 transfer complete\r\n")
        elif cmd == b"QUIT":
            c.send(b"221 bye\r\n")
            return
        else:
            c.send(b"502 not here\r\n")


def main():
    kind, port, logpath = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    maildir = sys.argv[4] if len(sys.argv) > 4 else None
    handler = {"pop3": pop3, "smtp": smtp, "imap": imap, "ftp": ftp}[kind]
    log = open(logpath, "ab")
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("0.0.0.0", port))
    srv.listen(16)
    with open(logpath + ".ready", "w") as f:
        f.write("ready")

    def serve(sock):
        try:
            handler(Conn(sock, log), maildir)
        except OSError:
            pass
        finally:
            sock.close()

    while True:
        sock, _ = srv.accept()
        threading.Thread(target=serve, args=(sock,), daemon=True).start()


if __name__ == "__main__":
    main()
