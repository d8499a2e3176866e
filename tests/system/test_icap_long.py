"""tolva_icap with bodies that keep coming for more than transfer_delay
seconds, and what depends on the daemon's later replies: the ISTag that
follows the daemon, deferred sending and intermediate scans, the blocked-URL
answer after an infected long transfer, the alert script, the idle time-out."""

import unittest

from icap_agent import (EICAR, OPTIONS, IcapSandbox, _long_transfer, parse_answers, respmod, respmod_parts)
from sandbox import wait_for


class IstagAndCache(unittest.TestCase):
    """The ISTag follows the daemon; a long infected RESPMOD blocks its URL."""

    def setUp(self):
        self.box = IcapSandbox({"transfer_delay": "1", "cache_url_blocked_size": "10",
                                "cache_url_blocked_eltime": "5"})
        self.addCleanup(self.box.close)
        self.box.start_agent()

    def test_istag_changes_with_the_daemon_word(self):
        self.box.sb.daemon.set_control({"istag": "77"})
        answers, _ = self.box.icap(respmod(b"clean", allow204=True))
        self.assertEqual(answers[0][1]["istag"], '"4-5-11-77"', self.box.dump())
        answers, _ = self.box.icap(OPTIONS)
        self.assertEqual(answers[0][1]["istag"], '"4-5-11-77"')

    def test_long_infected_transfer_blocks_its_url(self):
        # The body keeps coming for more than transfer_delay: its header goes
        # out ahead, the verdict then closes the connection and the URL is
        # blocked for the next requests.
        url = "http://origin.test/slow"
        first, rest = respmod_parts(b"x" * 6000, EICAR, url)
        got, closed = self.box.sb.call(_long_transfer, first, rest, b"HTTP/1.1 200 OK\r\n", timeout=30)
        self.assertIn(b"ICAP/1.0 200 OK", got, self.box.dump())
        self.assertTrue(closed)
        self.assertEqual(self.box.hops()[-1]["fields"]["flags"], 4)  # the final scan of a long transfer
        answers, closed = self.box.icap(respmod(b"anything", url=url), await_close=True)
        status, headers, http, body, _ = answers[0]
        self.assertTrue(http.startswith(b"HTTP/1.1 403 Blocked"), self.box.dump())
        self.assertIn(b"block-list of TOLVA_ICAP module.<br><br>  http://" + url.encode(), body)
        self.assertTrue(closed)
        wait_for(lambda: self.box.sb.exists("/var/opt/vemora/tolva/cache/icap/tolva_icap.lub"), 10, "the cache file")


ALERT_SCRIPT = "#!/bin/sh\nenv > /run/sandbox/alert.env\n"


class LongTransfers(unittest.TestCase):
    """Bodies that keep coming for more than transfer_delay seconds."""

    def box_with(self, settings):
        box = IcapSandbox(dict({"transfer_delay": "1"}, **settings),
                          files={"/etc/opt/vemora/tolva/scripts/alert.sh": ALERT_SCRIPT})
        self.addCleanup(box.close)
        box.sb.write("/etc/opt/vemora/tolva/scripts/alert.sh", ALERT_SCRIPT, mode=0o755)
        box.start_agent()
        return box

    def test_alert_script_gets_the_url_only_as_a_value(self):
        box = self.box_with({"lt_infected_alert_enabled": "yes", "lt_infected_alert_script_file": '"alert.sh"'})
        url = "http://origin.test/a?x=$(touch${IFS}/run/sandbox/pwned);`touch${IFS}/run/sandbox/pwned2`"
        first, rest = respmod_parts(b"x" * 6000, EICAR, url)
        got, closed = box.sb.call(_long_transfer, first, rest, b"HTTP/1.1 200 OK\r\n", timeout=30)
        self.assertTrue(closed, box.dump())
        env = box.sb.read("/run/sandbox/alert.env").decode()
        self.assertIn("TOLVA_ICAP_SOURCE=" + url + "\n", env)
        self.assertIn("TOLVA_ICAP_METHOD=RESPMOD\n", env)
        self.assertIn('TOLVA_ICAP_LOG=name = "', env)
        self.assertFalse(box.sb.exists("/run/sandbox/pwned"))
        self.assertFalse(box.sb.exists("/run/sandbox/pwned2"))

    def test_intermediate_scan_releases_the_scanned_part(self):
        box = self.box_with({"lt_intermediate_scan_enabled": "yes"})
        body = bytes(range(256)) * 30
        first, rest = respmod_parts(body, b"end", "http://origin.test/i")
        # The header and the part scanned so far come out while the rest waits.
        got, closed = box.sb.call(_long_transfer, first, rest, b"HTTP/1.1 200 OK\r\n", b"0\r\n\r\n", timeout=30)
        self.assertFalse(closed)
        self.assertIn(b"ICAP/1.0 200 OK", got, box.dump())
        flags = [h["fields"]["flags"] for h in box.hops()]
        self.assertEqual(flags[0], 8, flags)   # intermediate scan
        self.assertEqual(flags[-1], 4, flags)  # final scan of a long transfer
        answers = parse_answers(got)
        self.assertEqual(len(answers), 1)
        self.assertEqual(answers[0][3], body + b"end")

    def test_idle_client_is_disconnected(self):
        box = self.box_with({"timeout_client": "1"})
        out, closed = box.send_and_wait_close(OPTIONS, timeout=10)
        self.assertTrue(closed)
        self.assertTrue(out.startswith(b"ICAP/1.0 200 OK\r\n"))


if __name__ == "__main__":
    unittest.main()
