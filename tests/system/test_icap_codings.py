"""Content codings through squid and tolva_icap: the origin is offered only
the codings whose bodies the daemon reads (the REQMOD echo rewrites the
client's Accept-Encoding), a response in any other coding gets the
not-scanned page, and the bytes the daemon is handed of a gzip or deflate
body are ones a real engine decodes: clamscan, with a one-signature
database, finds the EICAR test file in them for raw deflate and the zlib
form alike."""

import unittest

from coded_origin import OFFERS, accept_encodings, coded_body
from engine import check_coded_bodies
from sandbox import installed, needs_peers
from squidbox import SquidCase, digest


class CodingsBehindSquid(SquidCase):
    origin = "coded_origin.py"

    def origin_got(self, *args):
        """The Accept-Encoding lines of the request the origin received."""
        code, body = self.curl("/headers", *args)
        self.assertEqual(code, 200, self.dump())
        return accept_encodings(body)

    def test_origin_is_offered_only_codings_the_daemon_reads(self):
        for client, origin in OFFERS:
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
                    self.assertEqual(digest(body), digest(coded_body(size)))
                else:
                    self.assertNotEqual(body[:64], coded_body(size)[:64])  # still coded

    @needs_peers(clamscan=installed("clamscan"))
    def test_a_real_engine_decodes_what_the_daemon_is_handed(self):
        check_coded_bodies(self, self.box.sb, lambda path: (self.curl(path)[0], self.dump()), self.box.hops)


if __name__ == "__main__":
    unittest.main()
