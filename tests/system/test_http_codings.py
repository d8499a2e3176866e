"""Content codings through tolva_http: the origin is offered only the
codings whose bodies the daemon reads (the client's Accept-Encoding is
rewritten), an answer in any other coding (brotli and zstd made by their own
programs, codings stacked) gets the not-scanned page where curl would have
decoded the EICAR test file out of it, and the bytes the daemon is handed of
a gzip or deflate body are ones a real engine decodes: clamscan, with a
one-signature database, finds the EICAR test file in them for raw deflate
and the zlib form alike. The same with apache2 as the origin: its
mod_deflate's gzip answers, and pre-compressed files it labels br or
"gzip, br"."""

import random
import unittest

from apache_origin import APACHE_PORT, start_apache
from coded_origin import OFFERS, accept_encodings, coded_body, encode
from http_origin import EICAR
from engine import check_coded_bodies
from http_agent import AgentCase
from sandbox import installed, needs_peers

ORIGIN = "http://127.0.0.1:8080"
APACHE = "http://127.0.0.1:%d" % APACHE_PORT


def apache_page(n, eicar=False):
    """A page of n random letters (so that mod_deflate's output is large and
    goes chunked as it comes, yet coded: no stored block shows the EICAR
    test file as it is), the file in its middle with eicar."""
    body = bytes(random.Random(n).choices(b"abcdefghijklmnopqrstuvwxyz \n", k=n))
    return body[:n // 2] + EICAR + body[n // 2 + len(EICAR):] if eicar else body


def apache_files():
    """apache2's tree: pages that mod_deflate gzips for a client that offers
    gzip (with and without the EICAR test file), and the file with it
    pre-compressed in brotli and in gzip then brotli."""
    files = {}
    for n in (4096, 20000, 300000):
        files["www/page-%d.html" % n] = apache_page(n)
        files["www/page-%d-eicar.html" % n] = apache_page(n, True)
    files["www/file.bin.br"] = encode(coded_body(4096, True), "br")
    files["www/file.bin.gz.br"] = encode(encode(coded_body(4096, True), "gzip"), "br")
    return files


@needs_peers(apache2=installed("apache2"))
class Codings(AgentCase):
    settings = {"num_thrd": "1"}
    origin_script = "coded_origin.py"

    @classmethod
    def prepare(cls):
        start_apache(cls.box, apache_files())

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
        unreadable = [(codings, ORIGIN + "/coded/%s/4096/eicar" % codings) for codings in
                      ("br", "zstd", "compress", "deflate+gzip", "gzip+br", "gzip+gzip", "lines-gzip-br")]
        unreadable += [("apache2 br", APACHE + "/file.bin.br"), ("apache2 gzip, br", APACHE + "/file.bin.gz.br")]
        for codings, url in unreadable:
            with self.subTest(coding=codings):
                if codings != "compress":
                    # What is at stake: curl itself decodes the file out of it.
                    r = self.box.sb.run(["curl", "-sS", "--compressed", url])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stdout, coded_body(4096, True))
                code, body, rc, err = self.box.curl(url, "--compressed")
                self.assertEqual((rc, code), (0, 403), err + self.box.dump())
                self.assertIn(b"NOT SCANNED UNREADABLE CONTENT ENCODING", body)
        self.assertEqual(self.box.hops()[before:], [])
        # A body in a coding the daemon reads, or in none, comes as it was
        # sent: coded where the client offered the coding.
        readable = [(codings, ORIGIN + "/coded/%s/%d" % (codings, size), (), coded_body(size))
                    for codings, size in (("gzip", 4096), ("deflate", 4096), ("rawdeflate", 4096),
                                          ("identity", 4096), ("gzip", 300000))]
        readable += [("apache2 gzip", APACHE + "/page-%d.html" % size, ("-H", "Accept-Encoding: gzip"),
                      apache_page(size)) for size in (4096, 300000)]
        for codings, url, offer, plain in readable:
            with self.subTest(coding=codings, size=len(plain)):
                code, body, rc, err = self.box.curl(url, *offer)
                self.assertEqual((rc, code), (0, 200), err + self.box.dump())
                if codings == "identity":
                    self.assertEqual(body, plain)
                else:
                    self.assertNotEqual(body[:64], plain[:64])  # still coded
                code, body, rc, err = self.box.curl(url, "--compressed")
                self.assertEqual((rc, code, body), (0, 200, plain), err)

    @needs_peers(clamscan=installed("clamscan"))
    def test_a_real_engine_decodes_what_the_daemon_is_handed(self):
        def fetch(path):
            code, _, rc, err = self.box.curl(ORIGIN + path)
            return (code if rc == 0 else rc), err + self.box.dump()
        check_coded_bodies(self, self.box.sb, fetch, self.box.hops)

        def fetch_apache(path):
            code, _, rc, err = self.box.curl(APACHE + path, "-H", "Accept-Encoding: gzip", "-D", "/run/sandbox/h")
            coded = b"content-encoding: gzip" in self.box.sb.read("/run/sandbox/h").lower()
            return (code if rc == 0 and coded else (rc, code, coded)), err + self.box.dump()
        # mod_deflate's gzip answers, with a length (the small page) and
        # chunked as it compresses (the large one).
        check_coded_bodies(self, self.box.sb, fetch_apache, self.box.hops,
                           [("apache2 gzip", "/page-%d%s.html" % (n, "-eicar" if eicar else ""), eicar)
                            for n in (20000, 300000) for eicar in (True, False)])


if __name__ == "__main__":
    unittest.main()
