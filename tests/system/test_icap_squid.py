"""tolva_icap behind Debian's squid at its ICAP defaults, as the ICAP server
of a caching proxy: curl fetches and uploads through squid, which hands the
responses (RESPMOD) and the requests (REQMOD) to the agent. For objects of
1 KiB to 20 MiB, with transfer_delay 0 and 1: a clean object passes
byte-exact; the EICAR test file, first or last in the object, never does.
squid reads no more of a response than its 64 KiB body buffer holds until
the answer has begun, so a larger response gets its header ahead of the
verdict and an infected one is broken off (its URL then gets the block
page); a smaller one, and every upload, gets the block page itself."""

import unittest

from squidbox import EICAR, HOLD, SquidCase, _closed_icap_connections, digest, pattern, with_eicar

SIZES = (1024, 64 << 10, 1 << 20, 20 << 20)
# A file's preview: whole within it, continued within squid's backup, beyond it.
PREVIEW_SIZES = SIZES[:3]


class BehindSquid(SquidCase):
    def assert_blocked_download(self, size, where, code, body, url):
        if code == 403:
            self.assertIn(b'virus="EICAR-Test-File"', body)
            return
        # Only a response beyond what the agent holds gets its header ahead
        # of the verdict: its answer is broken off and its URL blocked.
        self.assertGreaterEqual(size, HOLD, self.dump())
        self.assertNotEqual(digest(body), digest(with_eicar(size, where)), self.dump())
        if self.delay == 0 or where == "end":
            self.assertNotIn(EICAR, body)
        code, body = self.curl(url)
        self.assertEqual(code, 403, self.dump())
        self.assertIn(b"block-list of TOLVA_ICAP", body)

    def check_every_size(self):
        # A name without an extension gets no preview (its body comes at
        # once), a listed file type a preview that holds the small bodies
        # whole and is continued for the others.
        for suffix in ("", ".bin"):
            if suffix:
                self.reconfigure_squid()
            tag = "/delay%d%s" % (self.delay, suffix)
            for size in PREVIEW_SIZES if suffix else SIZES:
                with self.subTest(size=size, method="RESPMOD", body="clean", suffix=suffix):
                    code, body = self.curl("/bytes/%d%s" % (size, tag))
                    self.assertEqual((code, len(body), digest(body)), (200, size, digest(pattern(size))), self.dump())
                for where in ("start", "end"):
                    with self.subTest(size=size, method="RESPMOD", body="EICAR at the " + where, suffix=suffix):
                        url = "/eicar/%s/%d%s" % (where, size, tag)
                        code, body = self.curl(url)
                        self.assert_blocked_download(size, where, code, body, url)
                with self.subTest(size=size, method="REQMOD", body="clean", suffix=suffix):
                    data = pattern(size)
                    code, body = self.upload(data, "/upload" + suffix)
                    self.assertEqual((code, body.decode(errors="replace")),
                                     (200, "sha256 %s %d" % (digest(data), size)), self.dump())
                for where in ("start", "end"):
                    with self.subTest(size=size, method="REQMOD", body="EICAR at the " + where, suffix=suffix):
                        data = with_eicar(size, where)
                        code, body = self.upload(data, "/upload" + suffix)
                        self.assertNotEqual(body, b"sha256 %s %d" % (digest(data).encode(), size), self.dump())
                        if self.delay == 0 or size < HOLD:
                            self.assertEqual(code, 403, self.dump())
                            self.assertIn(b'virus="EICAR-Test-File"', body)

    def test_every_size_with_transfer_delay_0(self):
        self.transfer_delay(0)
        self.check_every_size()

    def test_every_size_with_transfer_delay_1(self):
        self.transfer_delay(1)
        self.check_every_size()

    def test_large_bodies_keep_the_icap_connection(self):
        # squid keeps a connection for a body it cannot hold whole only when
        # the service takes its preview (the service asks for one of files
        # of the listed types); else it closes one and opens another for
        # every such body.
        before = _closed_icap_connections(self.box.sb)
        for _ in range(4):
            code, body = self.curl("/bytes/%d/file.bin" % (1 << 20))
            self.assertEqual((code, len(body)), (200, 1 << 20), self.dump())
        self.assertLessEqual(_closed_icap_connections(self.box.sb) - before, 1, self.dump())

    def test_empty_and_chunked_bodies(self):
        code, body = self.curl("/bytes/0")
        self.assertEqual((code, body), (200, b""), self.dump())
        code, body = self.curl("/chunked/90000")
        self.assertEqual((code, digest(body)), (200, digest(pattern(90000))), self.dump())

    def test_pieces_of_an_infected_file_never_pass(self):
        """A client that asks for an object in pieces, none of which holds
        the whole signature, gets the whole object judged: squid's request
        reaches the origin without its Range."""
        size, cut = 4096, 4096 - 40
        for first, last in ((0, cut - 1), (cut, size - 1)):
            with self.subTest(piece="%d-%d" % (first, last)):
                code, body = self.curl("/eicar/end/%d/piece%d" % (size, first), "-r", "%d-%d" % (first, last))
                self.assertEqual(code, 403, self.dump())
                self.assertIn(b'virus="EICAR-Test-File"', body)
        # A piece of a clean object still comes, of the whole that was scanned.
        code, body = self.curl("/bytes/%d/piece" % size, "-r", "100-199")
        self.assertIn(code, (200, 206), self.dump())
        self.assertEqual(body, pattern(size)[100:200] if code == 206 else pattern(size), self.dump())


if __name__ == "__main__":
    unittest.main()
