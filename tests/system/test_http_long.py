"""tolva_http's long transfers: deferred sending keeping the last bytes
back until the final scan, intermediate scans, and an infected long download
that is cut off and then answered from the blocked-URL cache, whose
directory the agent makes at start (or says once why it cannot)."""

import os
import shutil
import unittest

from http_agent import pattern
from sandbox import ETC, wait_for
from test_http_modes import ORIGIN, ModesCase


CACHE_DIR = "/var/opt/vemora/tolva/cache/http"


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
        # A fresh install: the agent makes the cache file's directory itself.
        self.assertFalse(self.box.sb.exists(CACHE_DIR))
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
        # The blocked URL reached the file that the agent's processes share.
        self.assertEqual(os.stat(self.box.sb.path(CACHE_DIR)).st_mode & 0o777, 0o700)
        lub = CACHE_DIR + "/tolva_http.lub"
        wait_for(lambda: self.box.sb.exists(lub) and b"127.0.0.1:8080/slow/100000/3/eicar" in self.box.sb.read(lub),
                 5, "the blocked URL in the cache file")

    def test_unusable_cache_directory_is_logged_once(self):
        shutil.rmtree(self.box.sb.path(CACHE_DIR), ignore_errors=True)
        self.box.sb.write(CACHE_DIR, "not a directory")
        try:
            self.box.restart_agent({"cache_url_blocked_size": "10"})
            self.box.sb.wait_syslog(r"Cannot open file .*/http/tolva_http.lub: Not a directory")
            # Syncs go on once a second meanwhile; the line stays single.
            code, body, rc, err = self.box.curl(ORIGIN + "/slow/1000/2.5")
            self.assertEqual(code, 200, err)
            lines = [l for l in self.box.sb.syslog() if "tolva_http.lub" in l["raw"]]
            self.assertEqual(len(lines), 1, lines)
        finally:
            os.unlink(self.box.sb.path(CACHE_DIR))


if __name__ == "__main__":
    unittest.main()
