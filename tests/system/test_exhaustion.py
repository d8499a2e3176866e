"""The network agents when a resource runs out or the daemon misbehaves: a
worker process whose descriptor table is full (tolva_http, tolva_icap and the
POP3 proxy) logs the shortage a bounded number of times instead of spinning
on the readable listener, lives on, and serves new clients again once
descriptors free (the client side runs inside
the sandbox as one driver script, told by the test when the table is full
and when the silent clients leave); tolva_http with a full spool and with a
daemon that announces a huge answer: that object is not scanned, memory
stays flat and the next object is served; tolva_icap with a full spool: that
object alone fails, a session beside it goes on; tolva_http and tolva_icap with a
daemon that closes each connection after its answer (no clean object is
refused for it) and across a daemon restart (the not-scanned page, never a
connection closed without an answer, and the worker's other slots served
while a scan waits for the daemon)."""

import json
import os
import resource
import socket
import threading
import time
import unittest

import proxytest
from agentbox import AGENT_OUT
from http_agent import AgentCase, AgentSandbox, pattern
from icap_agent import (ICAP_PORT, OPTIONS, IcapSandbox, _Reader, parse_answers, read_answer, reqmod, respmod,
                        respmod_parts)
from mailservers import Postfix
from sandbox import Sandbox, wait_for

# The clients' common step, in the scripts run inside the sandbox: sends
# data, reads until one of the needles came (or the close, or the bound).
CLIENT = r'''
import json, socket, sys, time

def exchange(s, data, needles, timeout):
    s.settimeout(timeout)
    if data:
        s.sendall(data)
    got = b""
    deadline = time.monotonic() + timeout
    try:
        while not any(n in got for n in needles) and time.monotonic() < deadline:
            piece = s.recv(65536)
            if not piece:
                break
            got += piece
    except OSError:
        pass
    return got

def answer(s, data, needle, timeout):
    return needle in exchange(s, data, [needle], timeout)
'''

DRIVER = "/run/sandbox/exhaust_driver.py"
DRIVER_TEXT = CLIENT + r'''
port, n_silent = int(sys.argv[1]), int(sys.argv[2])
first, first_needle = (bytes.fromhex(a) for a in sys.argv[3:5])

def say(**kw):
    print(json.dumps(kw), flush=True)

kept = socket.create_connection(("127.0.0.1", port), timeout=10)
say(step="kept", ok=answer(kept, first, first_needle, 10))
sys.stdin.readline()                       # the worker's table is now full
silent = []
for _ in range(n_silent):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    silent.append(s)
say(step="flooded", ok=True)
sys.stdin.readline()                       # the test has looked at the logs
for s in silent:
    s.close()
kept.close()
deadline = time.monotonic() + 15
ok = False
while not ok and time.monotonic() < deadline:
    try:
        fresh = socket.create_connection(("127.0.0.1", port), timeout=5)
        ok = answer(fresh, first, first_needle, 5)
        fresh.close()
    except OSError:
        pass
say(step="fresh", ok=ok, seconds=round(time.monotonic() - deadline + 15, 2))
'''

ACCEPT_FAILED = "Cannot accept connection"


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def workers(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(c) for c in f.read().split()]


class Exhaustion:
    """Runs the driver against an agent listening on port, whose worker
    processes are the children of agent_pid."""

    def exhaust(self, sb, agent_pid, port, first, first_needle, output, spare=3, fresh_within=None):
        sb.write(DRIVER, DRIVER_TEXT)
        # The listening socket is the supervisor's, made before it forks.
        wait_for(lambda: workers(agent_pid), 15, "the agent's workers")
        pids = workers(agent_pid)
        argv = ["python3", DRIVER, str(port), "120", first.hex(), first_needle.hex()]
        p = sb.spawn(argv, stdin=-1)
        try:
            def step():
                line = p.popen.stdout.readline()
                if not line:
                    self.fail("the driver ended: " + p.popen.stderr.read().decode(errors="replace"))
                return json.loads(line)
            self.assertEqual(step(), {"step": "kept", "ok": True}, output())
            # A few descriptors to spare, then none: the silent clients take them.
            for pid in pids:
                n = fd_count(pid) + spare
                resource.prlimit(pid, resource.RLIMIT_NOFILE, (n, resource.prlimit(pid, resource.RLIMIT_NOFILE)[1]))
            p.popen.stdin.write(b"limited\n")
            p.popen.stdin.flush()
            self.assertEqual(step(), {"step": "flooded", "ok": True}, output())
            wait_for(lambda: ACCEPT_FAILED in output(), 10, "the shortage logged")
            # A busy loop logged tens of thousands of lines a second.
            shortage = [l for l in output().splitlines() if ACCEPT_FAILED in l]
            self.assertLessEqual(len(shortage), 4 * len(pids), shortage[:10])
            self.assertIn("Too many open files", shortage[0])
            p.popen.stdin.write(b"go\n")
            p.popen.stdin.flush()
            fresh = step()
            seconds = fresh.pop("seconds")
            self.assertEqual(fresh, {"step": "fresh", "ok": True}, output())
            if fresh_within:
                # Served as soon as the silent clients' descriptors came back.
                self.assertLess(seconds, fresh_within, output()[-3000:])
            self.assertEqual(sorted(workers(agent_pid)), sorted(pids))   # no worker was lost on the way
        finally:
            if p.poll() is None:
                p.kill()
            p.popen.communicate(timeout=10)


class HttpExhaustion(Exhaustion, unittest.TestCase):
    def test_full_descriptor_table(self):
        box = AgentSandbox()
        self.addCleanup(box.close)
        box.start_origin(8080)
        box.start_agent()
        get = b"GET http://127.0.0.1:8080/bytes/100 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n"
        self.exhaust(box.sb, box.agent.pid, box.port, get, b"\r\n\r\n" + bytes(range(100)), box.agent_output)


class IcapExhaustion(Exhaustion, unittest.TestCase):
    def test_full_descriptor_table(self):
        box = IcapSandbox()
        self.addCleanup(box.close)
        box.start_agent()
        self.exhaust(box.sb, box.agent.pid, ICAP_PORT, OPTIONS, b"\r\n\r\n", box.agent_output)


class ProxyExhaustion(Exhaustion, unittest.TestCase):
    PORT, PEER = 8110, 8111

    def test_full_descriptor_table(self):
        sb = Sandbox(programs=["tolva_pop3"]).start()
        self.addCleanup(sb.close)
        sb.start_daemon(settings={"pop3": proxytest.section(self.PORT, "127.0.0.1", self.PEER)})
        peer, _, _ = proxytest.start_peer(sb, "pop3", self.PEER)
        self.addCleanup(proxytest.stop, peer)
        agent = proxytest.start_agent(sb, "tolva_pop3", self.PORT)
        self.addCleanup(proxytest.stop, agent)
        # One client and its server connection fill the table.
        self.exhaust(sb, agent.pid, self.PORT, b"", b"+OK", lambda: proxytest.agent_output(sb, "tolva_pop3"), spare=2)


class SmtpExhaustion(Exhaustion, unittest.TestCase):
    """tolva_smtp before Postfix, whose greeting takes a new smtpd process:
    the clients that left while the table was full wait in the listen queue,
    and none of them may cost the next client its greeting."""
    PORT = 8125

    def test_full_descriptor_table(self):
        sb = Sandbox(programs=["tolva_smtp"]).start()
        self.addCleanup(sb.close)
        postfix = Postfix(sb).start()
        self.addCleanup(postfix.stop)
        sb.start_daemon(settings={"smtp": proxytest.section(self.PORT, "127.0.0.1", 25)})
        agent = proxytest.start_agent(sb, "tolva_smtp", self.PORT)
        self.addCleanup(proxytest.stop, agent)
        self.exhaust(sb, agent.pid, self.PORT, b"", b"220 ", lambda: proxytest.agent_output(sb, "tolva_smtp"), spare=6,
                     fresh_within=1)


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def small_spool(sb):
    """A spool of 512 KiB at /run/spool (the agent's TMPDIR): one object of a
    megabyte cannot fit."""
    os.makedirs(sb.path("/run/spool"), exist_ok=True)
    r = sb.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", "/run/spool"])
    if r.returncode != 0:
        raise RuntimeError(r.stderr.decode())
    return {"TMPDIR": "/run/spool"}


class HttpObjectFaults(AgentCase):
    start_agent = False

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.box.start_agent(env=small_spool(cls.box.sb))
        except BaseException:
            cls.box.close()
            raise

    def setUp(self):
        self.box.sb.daemon.set_control("")

    def small_object_served(self):
        code, body, rc, err = self.box.curl("http://127.0.0.1:8080/bytes/1000")
        self.assertEqual((code, body), (200, pattern(1000)), err + self.box.dump())

    def test_full_spool_answers_that_object_as_not_scanned(self):
        code, body, rc, err = self.box.curl("http://127.0.0.1:8080/bytes/2000000")
        self.assertEqual(rc, 0, err)   # an answer, not a connection closed without one
        self.assertIn(b"NOT SCANNED", body)
        self.assertIn(b"Cannot write to temporary file: No space left on device", body)
        self.assertNotIn(pattern(1000), body)
        self.assertEqual([h for h in self.box.hops() if "/bytes/2000000" in (h["items"].get("display") or "")], [])
        self.small_object_served()

    def test_huge_answer_length_is_a_daemon_error_not_memory(self):
        worker = workers(self.box.agent.pid)[0]
        self.small_object_served()
        before = peak_rss_kib(worker)
        self.box.sb.daemon.set_control("huge_answer=1\nfault_on=hop\n")
        code, body, rc, err = self.box.curl("http://127.0.0.1:8080/bytes/1000")
        self.assertIn(b"NOT SCANNED", body, err)
        self.assertNotIn(pattern(1000), body)
        self.assertLess(peak_rss_kib(worker) - before, 32 * 1024)   # the 256 MiB were never held
        self.assertIn("Length word 2147483632 above", self.box.agent_output())
        self.box.sb.daemon.set_control("")
        self.small_object_served()


def sent_and_read(s, request):
    """Sends the request and reads to the close (or the reset of an agent that
    ends the connection while the request still comes): what was read."""
    got = b""
    try:
        s.sendall(request)
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            got += piece
    except (ConnectionResetError, BrokenPipeError):
        pass
    return got


def beside_a_session(big, first, rest):
    """Inside the sandbox: a session sends `first` and waits; a second one
    sends `big` and is read to its close; the first then sends `rest` and
    reads its answer. (the second's bytes, the first's answer)."""
    kept = socket.create_connection(("127.0.0.1", ICAP_PORT), timeout=30)
    kept.sendall(first)
    with socket.create_connection(("127.0.0.1", ICAP_PORT), timeout=30) as s:
        got = sent_and_read(s, big)
    with kept:
        kept.sendall(rest)
        return got, read_answer(_Reader(kept, time.monotonic() + 30))


class IcapObjectFaults(unittest.TestCase):
    def test_full_spool_fails_that_object_alone(self):
        box = IcapSandbox({"num_thrd": "1"})
        self.addCleanup(box.close)
        box.start_agent(env=small_spool(box.sb))
        close = b"Connection: close\r\n"
        big = bytes(range(256)) * 8192
        first, rest = respmod_parts(b"first part ", b"second part", "http://origin.test/kept")
        # An upload is held whole until the verdict: its answer is the
        # not-scanned page. A download's answer has begun (its header goes
        # early, so that a proxy sends more): the connection ends before the
        # last chunk.
        upload = reqmod(big).replace(b"\r\n", b"\r\n" + close, 1)
        for method, request in (("REQMOD", upload), ("RESPMOD", respmod(big, extra=close))):
            with self.subTest(method=method):
                got, kept = box.sb.call(beside_a_session, request, first, rest, timeout=90)
                self.assertEqual(kept[3], b"first part second part", box.dump())
                self.assertNotIn(big[:1000], got)
                if method == "REQMOD":
                    answers = parse_answers(got)
                    self.assertEqual(len(answers), 1)
                    status, _, http, body, _ = answers[0]
                    self.assertEqual(status, "ICAP/1.0 200 OK")
                    self.assertTrue(http.startswith(b"HTTP/1.1 403"), http)
                    self.assertIn(b"NOT SCANNED Cannot write to temporary file: No space left on device", body)
                else:
                    self.assertFalse(got.endswith(b"0\r\n\r\n"), got[-200:])   # never a whole answer
        self.assertEqual([h for h in box.hops() if "origin.test/kept" not in (h["items"].get("display") or "")], [])
        answers, _ = box.icap(respmod(b"after the full spool"))   # the space came back
        self.assertEqual(answers[0][3], b"after the full spool")

    def test_prefix_on_a_full_spool_fails_that_object_alone(self):
        # The disk full before the body: the gzip header a deflate body gets
        # in front of it cannot be written either.
        box = IcapSandbox({"num_thrd": "1"})
        self.addCleanup(box.close)
        box.start_agent(env=small_spool(box.sb))
        box.sb.run(["sh", "-c", "cat /dev/zero > /run/spool/filler"])
        deflated = respmod(b"x\x9c\x03\x00\x00\x00\x00\x01", url="http://origin.test/deflated",
                           res_extra=b"Content-Encoding: deflate\r\n")
        answers, _ = box.icap(deflated)
        self.assertEqual(len(answers), 1, box.dump())
        status, _, http, body, _ = answers[0]
        self.assertTrue(http.startswith(b"HTTP/1.1 403"), http)
        self.assertIn(b"NOT SCANNED Cannot write to temporary file: No space left on device", body)
        os.unlink(box.sb.path("/run/spool/filler"))
        answers, _ = box.icap(respmod(b"after the full spool"))
        self.assertEqual(answers[0][3], b"after the full spool")


MANY = CLIENT + r'''
port, count, request, ok, bad = int(sys.argv[1]), int(sys.argv[2]), *(bytes.fromhex(a) for a in sys.argv[3:6])
# Each request on a connection of its own, one after the other: the count of
# answers with the ok marker, with the bad one, and without an answer.
counts = [0, 0, 0]
for i in range(count):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        got = exchange(s, request, [ok, bad], 30)
    counts[0 if ok in got else 1 if bad in got else 2] += 1
print(*counts)
'''


def while_daemon_down(port, scanned, other):
    """Inside the sandbox, the daemon stopped: `scanned` goes on one
    connection and, once the agent has found the daemon not running, `other`
    on a second one, each read to the close. {"scanned"|"other": (when the
    connection ended, the bytes)}."""
    out = {}

    def one(key, request):
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            got = sent_and_read(s, request)
        out[key] = (time.monotonic(), got)
    scanned_client = threading.Thread(target=one, args=("scanned", scanned))
    scanned_client.start()
    deadline = time.monotonic() + 10   # the scan waits for the daemon
    while time.monotonic() < deadline:
        with open(AGENT_OUT, "rb") as f:
            if b"Daemon is not running" in f.read():
                break
        time.sleep(0.01)
    one("other", other)
    scanned_client.join()
    return out


class ClosingDaemon:
    """A daemon that closes every connection right after its answer: kept
    connections die under the agent all the time, and no clean object may
    be refused for it."""

    def many_clean(self, sb, port, request, ok, bad, count=2000):
        sb.write("/run/sandbox/many.py", MANY)
        sb.daemon.set_control("close_after=100000\n")
        r = sb.run(["python3", "/run/sandbox/many.py", str(port), str(count), request.hex(), ok.hex(), bad.hex()],
                   timeout=900)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(r.stdout.decode().split(), [str(count), "0", "0"])


class HttpDaemonFaults(ClosingDaemon, AgentCase):
    settings = {"num_thrd": "1"}

    def test_kept_connections_closed_by_the_daemon_refuse_no_clean_object(self):
        get = b"GET http://127.0.0.1:8080/bytes/100 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n"
        self.many_clean(self.box.sb, self.box.port, get, b"\r\n\r\n" + bytes(range(100)), b"NOT SCANNED")

    def test_daemon_restart_gives_the_not_scanned_page_and_the_other_slots_go_on(self):
        sb = self.box.sb
        self.box.curl("http://127.0.0.1:8080/bytes/100")   # a kept connection, which the stop closes
        settings = {"http": sb.read("/etc/opt/vemora/tolva/standin/http.conf").decode()}
        sb.daemon.stop()

        get = b"GET http://127.0.0.1:8080/bytes/%d HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n"
        out = sb.call(while_daemon_down, 3128, get % 1000, get % 0, timeout=60)
        self.assertIn(b"NOT SCANNED", out["scanned"][1], self.box.dump())
        self.assertTrue(out["other"][1].startswith(b"HTTP/1.1 200"), out["other"][1][:200])
        self.assertLess(out["other"][0], out["scanned"][0])   # served while the other waited for the daemon
        sb.start_daemon(settings=settings)
        code, body, rc, err = self.box.curl("http://127.0.0.1:8080/bytes/1000")
        self.assertEqual((code, body), (200, pattern(1000)), err)


class IcapDaemonFaults(ClosingDaemon, unittest.TestCase):
    def test_kept_connections_closed_by_the_daemon_refuse_no_clean_object(self):
        box = IcapSandbox()
        self.addCleanup(box.close)
        box.start_agent()
        self.many_clean(box.sb, ICAP_PORT, respmod(b"clean body"), b"clean body", b"NOT SCANNED")

    def test_daemon_restart_gives_the_not_scanned_page_and_the_other_slots_go_on(self):
        box = IcapSandbox({"num_thrd": "1"})
        self.addCleanup(box.close)
        box.start_agent()
        sb = box.sb
        box.icap(respmod(b"clean body"))   # a kept connection, which the stop closes
        settings = {"icap": sb.read("/etc/opt/vemora/tolva/standin/icap.conf").decode()}
        sb.daemon.stop()
        close = b"Connection: close\r\n"
        options = OPTIONS.replace(b"\r\n\r\n", b"\r\n" + close + b"\r\n")
        out = sb.call(while_daemon_down, ICAP_PORT, respmod(b"clean body", extra=close), options, timeout=60)
        answers = parse_answers(out["scanned"][1])
        self.assertEqual(len(answers), 1, box.dump())
        status, _, http, body, _ = answers[0]
        self.assertEqual(status, "ICAP/1.0 200 OK")
        self.assertTrue(http.startswith(b"HTTP/1.1 403"), http)
        self.assertIn(b"NOT SCANNED", body)
        self.assertNotIn(b"clean body", body)
        self.assertTrue(out["other"][1].startswith(b"ICAP/1.0 200 OK"), out["other"][1][:200])
        self.assertLess(out["other"][0], out["scanned"][0])   # served while the other waited for the daemon
        sb.start_daemon(settings=settings)
        answers, _ = box.icap(respmod(b"clean body"))
        self.assertEqual(answers[0][3], b"clean body", box.dump())


if __name__ == "__main__":
    unittest.main()
