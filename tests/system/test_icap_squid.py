"""tolva_icap behind Debian's squid at its ICAP defaults, as the ICAP server
of a caching proxy: curl fetches and uploads through squid, which hands the
responses (RESPMOD) and the requests (REQMOD) to the agent. For objects of
1 KiB to 20 MiB, with transfer_delay 0 and 1: a clean object passes
byte-exact; the EICAR test file, first or last in the object, never does.
squid reads no more of a response than its 64 KiB body buffer holds until
the answer has begun, so a larger response gets its header ahead of the
verdict and an infected one is broken off (its URL then gets the block
page); a smaller one, and every upload, gets the block page itself."""

import hashlib
import os
import shutil
import unittest

from http_agent import children
from icap_agent import EICAR, ICAP_PORT, IcapSandbox, _can_connect, settings_text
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
icap_service tolva_resp respmod_precache bypass=0 icap://127.0.0.1:%(icap)d/av_scan
icap_service tolva_req reqmod_precache bypass=0 icap://127.0.0.1:%(icap)d/av_scan
adaptation_access tolva_resp allow all
adaptation_access tolva_req allow all
""" % {"squid": SQUID_PORT, "icap": ICAP_PORT, "dir": SQUID_DIR}
SIZES = (1024, 64 << 10, 1 << 20, 20 << 20)
# Response bodies the agent holds without an answer (its ICAP_HOLD_MAX).
HOLD = 61440
UPLOAD = "/run/sandbox/up.bin"


def pattern(n):
    unit = bytes(range(256))
    return (unit * (n // 256 + 1))[:n]


def with_eicar(n, where):
    body = pattern(n - len(EICAR))
    return EICAR + body if where == "start" else body + EICAR


def digest(data):
    return hashlib.sha256(data).hexdigest()


def _closed_icap_connections(sb):
    """The connections to the ICAP port that their client (squid) closed
    and that still wait out TIME_WAIT."""
    r = sb.run(["ss", "-Htan", "state", "time-wait", "( dport = :%d )" % ICAP_PORT])
    return len(r.stdout.splitlines())


@unittest.skipUnless(shutil.which("squid") or os.path.exists("/usr/sbin/squid"), "squid is not installed")
class BehindSquid(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(HERE, "http_origin.py")) as f:
            origin = f.read()
        cls.settings = {"transfer_delay": "0", "cache_url_blocked_size": "100", "cache_url_blocked_eltime": "5",
                        "syslog_class": os.environ.get("ICAP_DEBUG_CLASSES", '"error:warning:summall"')}
        cls.box = IcapSandbox(cls.settings, files={ORIGIN_SCRIPT: origin, SQUID_DIR + "/squid.conf": SQUID_CONF})
        try:
            sb = cls.box.sb
            os.chmod(sb.path(SQUID_DIR), 0o777)
            cls.box.start_agent()
            cls.delay = 0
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

    def transfer_delay(self, seconds):
        """The agent (not squid) started again with the setting, once squid
        is served by it again."""
        if self.delay == seconds:
            return
        self.restart_agent(dict(self.settings, transfer_delay=str(seconds)))
        type(self).delay = seconds

    def restart_agent(self, settings):
        self.box.stop_agent()
        self.box.sb.daemon.write_settings("icap", settings_text(settings))
        self.box.start_agent()
        # squid counts every answer broken off as a failure of the service and
        # suspends it beyond 10 until it next fetches OPTIONS (once a minute):
        # a reconfigured squid starts the next round of sizes afresh.
        log = self.box.sb.path(SQUID_DIR + "/cache.log")
        listening = lambda: open(log, errors="replace").read().count("Accepting HTTP Socket connections")
        before = listening()
        self.box.sb.run(["/usr/sbin/squid", "-k", "reconfigure", "-f", SQUID_DIR + "/squid.conf"], timeout=30)
        wait_for(lambda: listening() > before, 20, "squid reconfigured")
        wait_for(lambda: self.curl("/bytes/10/ready")[0] == 200, 20, "squid served by the restarted agent")

    def curl(self, path, *args):
        out = "/run/sandbox/curl.out"
        if self.box.sb.exists(out):
            os.unlink(self.box.sb.path(out))
        argv = ["curl", "-sS", "--max-time", "60", "-o", out, "-w", "%{http_code}",
                "-x", "http://127.0.0.1:%d" % SQUID_PORT] + list(args) + [
                    "http://127.0.0.1:%d%s" % (ORIGIN_PORT, path)]
        r = self.box.sb.run(argv, timeout=90)
        body = self.box.sb.read(out) if self.box.sb.exists(out) else b""
        return int(r.stdout.decode() or "0"), body

    def upload(self, data, path="/upload"):
        self.box.sb.write(UPLOAD, data)
        return self.curl(path, "-H", "Expect:", "--data-binary", "@" + UPLOAD)

    def dump(self):
        logs = ""
        for name in ("squid.out", "squid/cache.log"):
            try:
                logs += "\n%s:\n%s" % (name, self.box.sb.read("/run/sandbox/" + name).decode(errors="replace")[-3000:])
            except FileNotFoundError:
                pass
        return self.box.dump() + logs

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
        tag = "/delay%d" % self.delay
        for size in SIZES:
            with self.subTest(size=size, method="RESPMOD", body="clean"):
                code, body = self.curl("/bytes/%d%s" % (size, tag))
                self.assertEqual((code, len(body), digest(body)), (200, size, digest(pattern(size))), self.dump())
            for where in ("start", "end"):
                with self.subTest(size=size, method="RESPMOD", body="EICAR at the " + where):
                    url = "/eicar/%s/%d%s" % (where, size, tag)
                    code, body = self.curl(url)
                    self.assert_blocked_download(size, where, code, body, url)
            with self.subTest(size=size, method="REQMOD", body="clean"):
                data = pattern(size)
                code, body = self.upload(data)
                self.assertEqual((code, body.decode(errors="replace")), (200, "sha256 %s %d" % (digest(data), size)),
                                 self.dump())
            for where in ("start", "end"):
                with self.subTest(size=size, method="REQMOD", body="EICAR at the " + where):
                    data = with_eicar(size, where)
                    code, body = self.upload(data)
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
        # the service takes previews; else it closes one and opens another
        # for every such body.
        before = _closed_icap_connections(self.box.sb)
        for _ in range(4):
            code, body = self.curl("/bytes/%d" % (1 << 20))
            self.assertEqual((code, len(body)), (200, 1 << 20), self.dump())
        self.assertLessEqual(_closed_icap_connections(self.box.sb) - before, 1, self.dump())

    def test_oversized_accepted_body_streams_once(self):
        # Over the size limit with scan_obj_max_size_accepted, a response
        # that got its early header goes on unscanned as one answer, and
        # the worker that served it serves the next request.
        type(self).delay = None
        try:
            self.restart_agent(dict(self.settings, scan_obj_max_size="1048576", scan_obj_max_size_accepted="yes"))
            workers = children(self.box.agent.pid)
            size = 64 << 20
            code, body = self.curl("/slow/%d/4" % size)
            self.assertEqual((code, len(body)), (200, size), self.dump())
            self.assertEqual(digest(body), digest(pattern(size)), self.dump())
            code, body = self.curl("/bytes/5000/after")
            self.assertEqual((code, body), (200, pattern(5000)), self.dump())
            self.assertEqual(children(self.box.agent.pid), workers)
        finally:
            self.transfer_delay(0)

    def test_empty_and_chunked_bodies(self):
        code, body = self.curl("/bytes/0")
        self.assertEqual((code, body), (200, b""), self.dump())
        code, body = self.curl("/chunked/90000")
        self.assertEqual((code, digest(body)), (200, digest(pattern(90000))), self.dump())


if __name__ == "__main__":
    unittest.main()
