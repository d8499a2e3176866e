"""Encapsulated HTTP heads through squid and tolva_icap go back as the agent
parsed them: a framing field written with '_' for '-' (Transfer_Encoding,
Content_Length), which squid passes on and a WSGI server behind it reads as
the real one, never reaches the origin: the REQMOD echo drops it, and a
request whose echo differs from what came is answered with the echo, never
with a 204 that would send it on as it came. An upload of the EICAR test
file framed in chunks that cut it apart (scanned clean, as the bytes are)
reaches werkzeug as the bytes that were scanned, not decoded into the
file."""

import hashlib
import unittest

from squidbox import EICAR, SquidCase


def chunked(data, size):
    pieces = [data[i:i + size] for i in range(0, len(data), size)]
    return b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"


class HeadsBehindSquid(SquidCase):
    origin = "wsgi_origin.py"

    def test_framing_look_alikes_never_reach_the_origin(self):
        framed = chunked(EICAR, 8)
        want = "sha256 %s %d" % (hashlib.sha256(framed).hexdigest(), len(framed))
        for extra in ((), ("-H", "Transfer_Encoding: chunked"), ("-H", "Content_Length: 5"),
                      ("-H", "Transfer_Encoding: chunked", "-H", "X_Transfer_Encoding: x")):
            with self.subTest(headers=extra):
                self.box.sb.write("/run/sandbox/up.bin", framed)
                code, body = self.curl("/upload", "-H", "Expect:", "--data-binary", "@/run/sandbox/up.bin", *extra)
                self.assertEqual((code, body.decode(errors="replace").rsplit(" te=", 1)[0]), (200, want), self.dump())


if __name__ == "__main__":
    unittest.main()
