"""tolva_icap behind squid with scan_obj_max_size 1 MiB and
scan_obj_max_size_accepted: a response beyond the limit whose header went
out early (squid's body buffer) streams on unscanned as the one answer to
its request, and the worker that served it serves the next request."""

import unittest

from http_agent import children
from squidbox import SquidCase, digest, pattern


class OversizeBehindSquid(SquidCase):
    settings = dict(SquidCase.settings, scan_obj_max_size="1048576", scan_obj_max_size_accepted="yes")

    def test_oversized_accepted_body_streams_once(self):
        workers = children(self.box.agent.pid)
        size = 8 << 20
        code, body = self.curl("/slow/%d/2" % size)
        self.assertEqual((code, len(body)), (200, size), self.dump())
        self.assertEqual(digest(body), digest(pattern(size)), self.dump())
        code, body = self.curl("/bytes/5000/after")
        self.assertEqual((code, body), (200, pattern(5000)), self.dump())
        self.assertEqual(children(self.box.agent.pid), workers)


if __name__ == "__main__":
    unittest.main()
