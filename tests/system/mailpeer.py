"""Small scripted mail servers that stand behind the protocol proxies in the
system tests. Run as a program inside a sandbox host:

    python3 mailpeer.py pop3|smtp|imap PORT LOGFILE [MAILDIR]

Each connection is served in a thread; every byte received from a client is
appended to LOGFILE (flushed at once), so a test reads exactly what reached
the server. MAILDIR holds the mailbox: files 1, 2, ... with the raw messages
(CR LF lines). SMTP writes each received message to MAILDIR/in.N. The
server writes "ready" to LOGFILE + ".ready" once it listens.
"""

import os
import socket
import sys
import threading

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


def main():
    kind, port, logpath = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    maildir = sys.argv[4] if len(sys.argv) > 4 else None
    handler = {"pop3": pop3, "smtp": smtp}[kind]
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
