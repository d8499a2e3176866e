"""The squid in front of tolva_icap of the ICAP system tests: a sandbox with
the stand-in daemon, the small origin server of http_origin.py, the agent
and Debian's squid at its ICAP defaults (RESPMOD and REQMOD precache, no
bypass), and curl through squid. A test class subclasses SquidCase; the
agent can be restarted with other settings, squid then reconfigured."""

import hashlib
import os
import unittest

from icap_agent import EICAR, ICAP_PORT, IcapSandbox, _can_connect, settings_text
from sandbox import installed, needs_peers, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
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


@needs_peers(squid=installed("squid"))
class SquidCase(unittest.TestCase):
    settings = {"transfer_delay": "0", "cache_url_blocked_size": "100", "cache_url_blocked_eltime": "5",
                "syslog_class": os.environ.get("ICAP_DEBUG_CLASSES", '"error:warning:summall"')}

    # The origin's script: http_origin.py, or one that builds on it.
    origin = "http_origin.py"

    @classmethod
    def setUpClass(cls):
        files = {SQUID_DIR + "/squid.conf": SQUID_CONF}
        for name in {"http_origin.py", cls.origin}:
            with open(os.path.join(HERE, name)) as f:
                files["/run/sandbox/" + name] = f.read()
        cls.box = IcapSandbox(cls.settings, files=files)
        try:
            sb = cls.box.sb
            os.chmod(sb.path(SQUID_DIR), 0o777)
            cls.box.start_agent()
            cls.delay = int(cls.settings["transfer_delay"])
            out = open(sb.path("/run/sandbox/origin.out"), "wb")
            sb.spawn(["python3", "/run/sandbox/" + cls.origin, "127.0.0.1", str(ORIGIN_PORT)], stdout=out, stderr=out,
                     cwd="/run/sandbox")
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
        self.reconfigure_squid()

    def reconfigure_squid(self):
        """squid counts every answer broken off as a failure of the service
        and suspends it beyond 10 until it next fetches OPTIONS (once a
        minute): a reconfigured squid starts the next round of sizes afresh."""
        log = self.box.sb.path(SQUID_DIR + "/cache.log")

        def listening():
            with open(log, errors="replace") as f:
                return f.read().count("Accepting HTTP Socket connections")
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
