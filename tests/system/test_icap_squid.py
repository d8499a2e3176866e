"""tolva_icap behind Debian's squid, as the ICAP server of a caching proxy:
curl fetches and uploads through squid, which hands the responses (RESPMOD)
and the requests (REQMOD) to the agent. A clean object passes unchanged, the
EICAR test file comes back as the agent's block page."""

import hashlib
import os
import shutil
import unittest

from icap_agent import EICAR, ICAP_PORT, IcapSandbox, _can_connect
from sandbox import wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
ORIGIN_SCRIPT = "/run/sandbox/http_origin.py"
ORIGIN_PORT = 8080
SQUID_PORT = 3129
SQUID_DIR = "/run/sandbox/squid"
SQUID_CONF = """
http_port 127.0.0.1:%(squid)d
visible_hostname tolva-test
pid_filename %(dir)s/squid.pid
cache_log %(dir)s/cache.log
access_log none
cache deny all
cache_mem 8 MB
coredump_dir %(dir)s
shutdown_lifetime 0 seconds
http_access allow all
icap_enable on
icap_preview_enable off
icap_persistent_connections on
icap_service tolva_resp respmod_precache bypass=0 icap://127.0.0.1:%(icap)d/av_scan
icap_service tolva_req reqmod_precache bypass=0 icap://127.0.0.1:%(icap)d/av_scan
adaptation_access tolva_resp allow all
adaptation_access tolva_req allow all
""" % {"squid": SQUID_PORT, "icap": ICAP_PORT, "dir": SQUID_DIR}


def pattern(n):
    unit = bytes(range(256))
    return (unit * (n // 256 + 1))[:n]


@unittest.skipUnless(shutil.which("squid") or os.path.exists("/usr/sbin/squid"), "squid is not installed")
class BehindSquid(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(HERE, "http_origin.py")) as f:
            origin = f.read()
        # squid sends no more than 64 KiB of a body before the answer has
        # begun: a larger download needs the long-transfer step, which sends
        # the header and all but the last 4096 bytes ahead.
        settings = {"transfer_delay": "1",
                    "syslog_class": os.environ.get("ICAP_DEBUG_CLASSES", '"error:warning:summall"')}
        cls.box = IcapSandbox(settings, files={ORIGIN_SCRIPT: origin, SQUID_DIR + "/squid.conf": SQUID_CONF})
        try:
            sb = cls.box.sb
            os.chmod(sb.path(SQUID_DIR), 0o777)
            cls.box.start_agent()
            out = open(sb.path("/run/sandbox/origin.out"), "wb")
            sb.spawn(["python3", ORIGIN_SCRIPT, "127.0.0.1", str(ORIGIN_PORT)], stdout=out, stderr=out)
            out.close()
            out = open(sb.path("/run/sandbox/squid.out"), "wb")
            cls.squid = sb.spawn(["/usr/sbin/squid", "-N", "-f", SQUID_DIR + "/squid.conf"], stdout=out, stderr=out)
            out.close()
            for port, what in ((ORIGIN_PORT, "origin"), (SQUID_PORT, "squid")):
                wait_for(lambda: sb.call(_can_connect, "127.0.0.1", port), 20, what)
        except BaseException:
            cls.box.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.box.close()

    def curl(self, path, *args):
        out = "/run/sandbox/curl.out"
        if self.box.sb.exists(out):
            os.unlink(self.box.sb.path(out))
        argv = ["curl", "-sS", "--max-time", "20", "-o", out, "-w", "%{http_code}",
                "-x", "http://127.0.0.1:%d" % SQUID_PORT] + list(args) + [
                    "http://127.0.0.1:%d%s" % (ORIGIN_PORT, path)]
        r = self.box.sb.run(argv, timeout=30)
        body = self.box.sb.read(out) if self.box.sb.exists(out) else b""
        return int(r.stdout.decode() or "0"), body

    def dump(self):
        logs = ""
        for name in ("squid.out", "squid/cache.log"):
            try:
                logs += "\n%s:\n%s" % (name, self.box.sb.read("/run/sandbox/" + name).decode(errors="replace")[-3000:])
            except FileNotFoundError:
                pass
        return self.box.dump() + logs

    def test_clean_download_passes_unchanged(self):
        for n in (0, 1, 70000):
            with self.subTest(n=n):
                code, body = self.curl("/bytes/%d" % n)
                self.assertEqual(code, 200, self.dump())
                self.assertEqual(body, pattern(n))
        code, body = self.curl("/chunked/9000")
        self.assertEqual((code, body), (200, pattern(9000)), self.dump())

    def test_eicar_download_gets_the_block_page(self):
        code, body = self.curl("/eicar")
        self.assertEqual(code, 403, self.dump())
        self.assertTrue(body.startswith(b"<html>INFECTED name = "), body)
        self.assertIn(b'virus="EICAR-Test-File"', body)

    def test_uploads_are_scanned(self):
        clean = pattern(20000)
        self.box.sb.write("/run/sandbox/up.bin", clean)
        code, body = self.curl("/upload", "-H", "Expect:", "--data-binary", "@/run/sandbox/up.bin")
        self.assertEqual(code, 200, self.dump())
        self.assertEqual(body.decode(), "sha256 %s %d" % (hashlib.sha256(clean).hexdigest(), len(clean)))
        self.box.sb.write("/run/sandbox/up.bin", EICAR)
        code, body = self.curl("/upload", "-H", "Expect:", "--data-binary", "@/run/sandbox/up.bin")
        self.assertEqual(code, 403, self.dump())
        self.assertIn(b'virus="EICAR-Test-File"', body)


if __name__ == "__main__":
    unittest.main()
