"""Content codings through tolva_http: the origin is offered only the
codings whose bodies the daemon reads (the client's Accept-Encoding is
rewritten), an answer in any other coding (brotli and zstd made by their own
programs, codings stacked) gets the not-scanned page where curl would have
decoded the EICAR test file out of it, and the bytes the daemon is handed of
a gzip or deflate body are ones a real engine decodes: clamscan, with a
one-signature database, finds the EICAR test file in them for raw deflate
and the zlib form alike."""

import unittest

from coded_origin import OFFERS, accept_encodings, coded_body
from engine import check_coded_bodies
from http_agent import AgentCase
from sandbox import installed, needs_peers

ORIGIN = "http://127.0.0.1:8080"

class Codings(AgentCase):
    settings = {"num_thrd": "1"}
    origin_script = "coded_origin.py"

    def origin_got(self, *args):
        """The Accept-Encoding lines of the request the origin received."""
        code, body, rc, err = self.box.curl(ORIGIN + "/headers", *args)
        self.assertEqual((rc, code), (0, 200), err + self.box.dump())
        return accept_encodings(body)

    def test_origin_is_offered_only_codings_the_daemon_reads(self):
        for client, origin in OFFERS:
            with self.subTest(client=client):
                self.assertEqual(self.origin_got("-H", "Accept-Encoding: " + client), origin)
        with self.subTest(client="curl --compressed"):
            self.assertEqual(self.origin_got("--compressed"), ["deflate, gzip"])
        with self.subTest(client="none"):
            self.assertEqual(self.origin_got(), [])

    def test_answer_in_a_coding_the_daemon_cannot_read_gets_the_not_scanned_page(self):
        before = len(self.box.hops())
        for codings in ("br", "zstd", "compress", "deflate+gzip", "gzip+br", "gzip+gzip", "lines-gzip-br"):
            with self.subTest(coding=codings):
                path = "/coded/%s/4096/eicar" % codings
                if codings != "compress":
                    # What is at stake: curl itself decodes the file out of it.
                    r = self.box.sb.run(["curl", "-sS", "--compressed", ORIGIN + path])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stdout, coded_body(4096, True))
                code, body, rc, err = self.box.curl(ORIGIN + path, "--compressed")
                self.assertEqual((rc, code), (0, 403), err + self.box.dump())
                self.assertIn(b"NOT SCANNED UNREADABLE CONTENT ENCODING", body)
        self.assertEqual(self.box.hops()[before:], [])
        # A body in a coding the daemon reads, or in none, comes as it was sent.
        for codings, size in (("gzip", 4096), ("deflate", 4096), ("rawdeflate", 4096), ("identity", 4096),
                           ("gzip", 300000)):
            with self.subTest(coding=codings, size=size):
                code, body, rc, err = self.box.curl(ORIGIN + "/coded/%s/%d" % (codings, size))
                self.assertEqual((rc, code), (0, 200), err + self.box.dump())
                if codings == "identity":
                    self.assertEqual(body, coded_body(size))
                else:
                    self.assertNotEqual(body[:64], coded_body(size)[:64])  # still coded
                code, body, rc, err = self.box.curl(ORIGIN + "/coded/%s/%d" % (codings, size), "--compressed")
                self.assertEqual((rc, code, body), (0, 200, coded_body(size)), err)

    @needs_peers(clamscan=installed("clamscan"))
    def test_a_real_engine_decodes_what_the_daemon_is_handed(self):
        def fetch(path):
            code, _, rc, err = self.box.curl(ORIGIN + path)
            return (code if rc == 0 else rc), err + self.box.dump()
        check_coded_bodies(self, self.box.sb, fetch, self.box.hops)


if __name__ == "__main__":
    unittest.main()
