"""tolva_http's long transfers: deferred sending keeping the last bytes
back until the final scan, intermediate scans, and an infected long download
that is cut off and then answered from the blocked-URL cache."""

import unittest

from http_agent import pattern
from sandbox import ETC
from test_http_modes import ORIGIN, ModesCase


class TestLongTransfers(ModesCase):
    def test_deferred_sending_and_intermediate_scans(self):
        self.box.restart_agent({"transfer_delay": "1"})
        code, body, rc, err = self.box.curl(ORIGIN + "/slow/200000/3")
        self.assertEqual((rc, code), (0, 200), err + self.box.dump())
        self.assertEqual(body, pattern(200000))
        self.assertEqual(self.hop_flags("slow/200000/3"), [4])  # one final scan of a long transfer

        self.box.restart_agent({"transfer_delay": "1", "lt_intermediate_scan_enabled": "yes"})
        code, body, rc, err = self.box.curl(ORIGIN + "/slow/200001/3")
        self.assertEqual((rc, code), (0, 200), err + self.box.dump())
        self.assertEqual(body, pattern(200001))
        flags = self.hop_flags("slow/200001/3")
        self.assertGreaterEqual(flags.count(8), 1, flags)
        self.assertEqual(flags[-1], 4)

    def test_infected_long_download_is_cut_and_blocked(self):
        self.box.sb.write("/var/opt/vemora/tolva/cache/http/.keep", "")
        self.box.sb.write(ETC + "/scripts/alert.sh", "#!/bin/sh\nenv > /run/sandbox/alert.env\n", mode=0o755)
        self.box.restart_agent({"transfer_delay": "1", "cache_url_blocked_size": "10",
                                "cache_url_blocked_eltime": "5", "lt_infected_alert_enabled": "yes",
                                "lt_infected_alert_script_file": '"alert.sh"'})
        code, body, rc, err = self.box.curl(ORIGIN + "/slow/100000/3/eicar")
        self.assertNotEqual(rc, 0)  # the client keeps a truncated object
        self.assertLess(len(body), 100000)
        self.assertEqual(body, pattern(len(body)))
        code, body, rc, err = self.box.curl(ORIGIN + "/slow/100000/3/eicar")
        self.assertEqual(code, 403, err)
        self.assertIn(b"block-list of TOLVA_HTTP module.<br><br>  http://127.0.0.1:8080/slow/100000/3/eicar", body)
        self.assertIn(b"blocked for 5 minutes", body)
        # The alert script ran once with the facts of the object.
        env = self.box.sb.read("/run/sandbox/alert.env").decode()
        self.assertIn("TOLVA_HTTP_SOURCE=127.0.0.1:8080/slow/100000/3/eicar\n", env)
        self.assertIn("TOLVA_HTTP_METHOD=GET\n", env)
        self.assertIn("TOLVA_HTTP_PEER=127.0.0.1\n", env)
        self.assertIn('TOLVA_HTTP_LOG=name = "http://127.0.0.1:8080/slow/100000/3/eicar", virus="EICAR-Test-File"', env)


if __name__ == "__main__":
    unittest.main()
