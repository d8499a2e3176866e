"""chromium on the download rows through tolva_http: answers the agent
cannot read as its receiver would (no status line, as HTTP/0.9 answered; a
bare CR hiding a Transfer-Encoding that frames the body as chunks; a body in
brotli, zstd or codings stacked) reach chromium as the agent's page, never
as the EICAR test file chromium takes out of them without the proxy; a clean
gzip page is chromium's as sent."""

import html
import re
import unittest

from http_agent import EICAR, AgentCase, chromium_dom
from sandbox import installed, needs_peers

ORIGIN = "http://127.0.0.1:8080"
BAD_GATEWAY = "The server's answer cannot be read"
NOT_SCANNED = "NOT SCANNED UNREADABLE CONTENT ENCODING"
# Each answer of coded_origin.py's /page/, the agent's status and page for
# it, and whether chromium itself decodes the file out of it (it refuses an
# HTTP/0.9 answer on a port other than 80 itself).
ROWS = (
    ("no-status-line", 502, BAD_GATEWAY, False),
    ("bare-cr", 502, BAD_GATEWAY, True),
    ("br", 403, NOT_SCANNED, True),
    ("zstd", 403, NOT_SCANNED, True),
    ("gzip+br", 403, NOT_SCANNED, True),
    ("deflate+gzip", 403, NOT_SCANNED, True),
)


def fetched(dom):
    """The lines of the fetches page: name -> what came."""
    text = re.search(r'<pre id="log">(.*?)</pre>', dom, re.S)
    lines = html.unescape(text.group(1) if text else "").splitlines()
    return {l.split(" ", 1)[0]: l.split(" ", 1)[1] if " " in l else "" for l in lines}


@needs_peers(chromium=installed("chromium"))
class Downloads(AgentCase):
    settings = {"num_thrd": "2"}
    origin_script = "coded_origin.py"

    def test_chromium_gets_the_agents_page_for_answers_it_cannot_read(self):
        page = ORIGIN + "/fetches.html?" + ",".join([r[0] for r in ROWS] + ["clean+gzip"])
        direct, err = chromium_dom(self.box, page, proxy=False)
        proxied, perr = chromium_dom(self.box, page)
        self.assertIn("done", fetched(proxied), proxied + perr)
        for name, status, text, decoded in ROWS:
            with self.subTest(answer=name):
                # What is at stake: chromium alone reads the file out of it.
                if decoded:
                    self.assertIn(EICAR.decode(), fetched(direct).get(name, ""), direct + err)
                got = fetched(proxied).get(name, "")
                self.assertTrue(got.startswith("%d " % status), got)
                self.assertIn(text, got)
                self.assertNotIn(EICAR.decode(), got)
        with self.subTest(answer="clean+gzip"):
            got = fetched(proxied).get("clean+gzip", "")
            self.assertTrue(got.startswith("200 ") and "<p>a clean page</p>" in got, got)
        self.assertNotIn(EICAR.decode(), proxied)


if __name__ == "__main__":
    unittest.main()
