"""Content codings through squid and tolva_icap: the origin is offered only
the codings whose bodies the daemon reads (the REQMOD echo rewrites the
client's Accept-Encoding), a response in any other coding gets the
not-scanned page, and the bytes the daemon is handed of a gzip or deflate
body are ones a real engine decodes: clamscan, with a one-signature
database, finds the EICAR test file in them for raw deflate and the zlib
form alike."""

import json
import shutil
import unittest

from engine import engine_finds, keep_objects
from squidbox import EICAR, SquidCase, digest


def coded(n, eicar=False):
    """The origin's body of /coded/.../n before its coding."""
    unit = bytes(range(256))
    body = (unit * (n // 256 + 1))[:n]
    if eicar:
        body = body[:n // 2] + EICAR + body[n // 2 + len(EICAR):]
    return body


class CodingsBehindSquid(SquidCase):
    origin = "coded_origin.py"

    def origin_got(self, *args):
        """The Accept-Encoding lines of the request the origin received."""
        code, body = self.curl("/headers", *args)
        self.assertEqual(code, 200, self.dump())
        return [line.split(":", 1)[1].strip() for line in body.decode().splitlines()
                if line.lower().startswith("accept-encoding:")]

    def test_origin_is_offered_only_codings_the_daemon_reads(self):
        cases = (
            ("gzip, deflate, br, zstd", ["gzip, deflate"]),  # a browser's offer
            ("br", ["identity"]),
            ("gzip;q=1.0, br;q=0.9, *;q=0.1", ["gzip;q=1.0"]),
            ("identity", ["identity"]),
        )
        for client, origin in cases:
            with self.subTest(client=client):
                self.assertEqual(self.origin_got("-H", "Accept-Encoding: " + client), origin)
        with self.subTest(client="none"):
            self.assertEqual(self.origin_got(), [])

    def test_body_in_a_coding_the_daemon_cannot_read_gets_the_not_scanned_page(self):
        for spec in ("br", "zstd", "compress", "deflate+gzip", "gzip+br", "gzip+gzip", "lines-gzip-br"):
            with self.subTest(coding=spec):
                code, body = self.curl("/coded/%s/4096" % spec)
                self.assertEqual(code, 403, self.dump())
                self.assertIn(b"NOT SCANNED UNREADABLE CONTENT ENCODING", body)
        # A body in a coding the daemon reads, or in none, comes as it was sent.
        for spec, size in (("gzip", 4096), ("deflate", 4096), ("rawdeflate", 4096), ("identity", 4096),
                           ("gzip", 300000)):
            with self.subTest(coding=spec, size=size):
                code, body = self.curl("/coded/%s/%d" % (spec, size))
                self.assertEqual(code, 200, self.dump())
                if spec == "identity":
                    self.assertEqual(digest(body), digest(coded(size)))
                else:
                    self.assertNotEqual(body[:64], coded(size)[:64])  # still coded

    @unittest.skipUnless(shutil.which("clamscan"), "clamav is not installed")
    def test_a_real_engine_decodes_what_the_daemon_is_handed(self):
        sb = self.box.sb
        keep_objects(sb)
        try:
            for spec in ("gzip", "deflate", "rawdeflate"):
                for eicar in (True, False):
                    with self.subTest(coding=spec, eicar=eicar):
                        path = "/coded/%s/20000%s" % (spec, "/eicar" if eicar else "")
                        before = len(self.box.hops())
                        code, _ = self.curl(path)
                        # The stand-in reads the bytes as they are: it lets the
                        # coded body pass, and a real engine must see into it.
                        self.assertEqual(code, 200, self.dump())
                        kept = [h["extra"].get("kept") for h in self.box.hops()[before:]
                                if h["items"].get("display", "").endswith(path)]
                        self.assertEqual(len(kept), 1, self.dump())
                        self.assertTrue(kept[0], json.dumps(self.box.hops()[-1]))
                        self.assertEqual(engine_finds(sb, kept[0]), eicar)
        finally:
            sb.daemon.set_control({})


if __name__ == "__main__":
    unittest.main()
