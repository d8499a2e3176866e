"""The mail server's side of a filter that talks over its standard input and
output: lines read from the filter's output with a time bound, bytes written
to its input."""

import os
import select
import time


class Peer:
    def __init__(self, proc):
        self.proc = proc
        self.fd = proc.popen.stdout.fileno()
        self.pending = b""

    def line(self, timeout=20):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no line from the filter; so far %r" % self.pending)
            r, _, _ = select.select([self.fd], [], [], left)
            if r:
                chunk = os.read(self.fd, 65536)
                if not chunk:
                    raise AssertionError("the filter closed its output; so far %r" % self.pending)
                self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        return line.decode()

    def lines(self, n):
        return [self.line() for _ in range(n)]

    def send(self, data):
        self.proc.popen.stdin.write(data if isinstance(data, bytes) else data.encode())
        self.proc.popen.stdin.flush()
