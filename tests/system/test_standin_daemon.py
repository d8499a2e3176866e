"""The stand-in daemon against a client of its own (wire.py), inside the
sandbox: discovery and its fault switches, GSET, HOP with a passed
descriptor, the quarantine store, fault modes, the event-log queue, the
request checks, instant mode and several sandboxes side by side."""

import hashlib
import os
import signal
import socket
import struct
import tempfile
import time
import unittest

import wire
from sandbox import DAEMON_PATH, Sandbox, wait_for


def spool_file(content, offset=None):
    """An unlinked read-write temporary file, as the agents spool objects;
    its file offset is left at `offset` (default: after the content)."""
    fd, path = tempfile.mkstemp(prefix="spool.", dir="/tmp")
    os.unlink(path)
    os.write(fd, content)
    if offset is not None:
        os.lseek(fd, offset, os.SEEK_SET)
    return fd


def hop_fd(content, client="cli", display="obj", offset=None, sock=None):
    """HOP of `content` by descriptor; returns (parsed answer, file content
    afterwards, file offset afterwards)."""
    fd = spool_file(content, offset)
    before = os.lseek(fd, 0, os.SEEK_CUR)
    s = sock or wire.connect()
    resp = wire.exchange(s, wire.hop_request(client, fd=True, display=display), fd)
    after = os.lseek(fd, 0, os.SEEK_CUR)
    data = os.pread(fd, 1 << 20, 0)
    os.close(fd)
    if sock is None:
        s.close()
    return resp, data, before, after


class DaemonCase(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox().start()
        self.addCleanup(self.sb.close)


class TestGset(DaemonCase):
    def test_settings_are_served_verbatim_with_the_words(self):
        text = b"syslog_facility=\"mail\"\n\nbad line without equals\nnum_proc=4\nlast=1"
        d = self.sb.start_daemon(settings={"http": text})

        def fetch(section):
            with wire.connect() as s:
                return wire.exchange(s, wire.gset_request(section))

        g = wire.parse_gset(self.sb.call(fetch, "http"))
        self.assertEqual(g["text"], text)
        self.assertNotEqual(g["words"][0], 0)
        d.set_control({"gset_words": "7,8,9,10,11"})
        self.assertEqual(wire.parse_gset(self.sb.call(fetch, "http"))["words"], [7, 8, 9, 10, 11])
        for section in ("nosuch", "../http", ""):
            self.assertIsNotNone(wire.error_text(self.sb.call(fetch, section)), section)
        reqs = d.wait_requests(5)
        self.assertEqual(reqs[0]["command"], "GSET")
        self.assertEqual(reqs[0]["items"]["client"], "http")
        self.assertEqual(reqs[0]["violations"], [])
        self.assertEqual(reqs[1]["answer"]["words"], [7, 8, 9, 10, 11])


class TestHop(DaemonCase):
    def test_verdicts_by_content_of_the_passed_descriptor(self):
        d = self.sb.start_daemon(control={"istag": 4242})
        cases = [
            # content, action, av, as, reason, scan log
            (b"just text\n", 0, 200, 100, 0, []),
            (wire.EICAR + b"\n", 3, 300, 100, 5, [("obj", "EICAR-Test-File", "", "")]),
            (b"x\nTOLVA-STANDIN-VERDICT action=7 av=250 as=300 reason=2 threat=Odd.X text=held\n",
             7, 250, 300, 2, [("obj", "Odd.X", "held", "")]),
        ]
        for content, action, av, as_, reason, log in cases:
            with self.subTest(content=content[:20]):
                resp, data, before, after = self.sb.call(hop_fd, content, offset=3)
                h = wire.parse_hop(resp)
                self.assertEqual((h["action"], h["av"], h["as"], h["reason"]), (action, av, as_, reason))
                self.assertEqual(h["scanlog"], log)
                self.assertFalse(h["incomplete"])
                self.assertEqual(h["istag"], 4242)
                self.assertEqual(data, content)
                self.assertEqual(before, after)   # the daemon never moved the shared offset
        reqs = d.wait_requests(len(cases))
        for (content, *_), r in zip(cases, reqs):
            self.assertEqual(r["violations"], [])
            self.assertEqual(r["code"], wire.HOP | wire.FD_BIT)
            self.assertIsNone(r["items"]["path"])
            fd = r["extra"]["fd"]
            self.assertEqual((fd["nlink"], fd["mode"], fd["offset"], fd["size"]), (0, "rw", 3, len(content)))
            self.assertEqual(fd["sha256"], hashlib.sha256(content).hexdigest())

    def test_a_client_without_root_finds_and_uses_the_daemon(self):
        d = self.sb.start_daemon()

        def as_nobody():
            os.setgid(65534)
            os.setuid(65534)
            return hop_fd(wire.EICAR)[0]

        self.assertEqual(wire.parse_hop(self.sb.call(as_nobody))["action"], 3)
        self.assertEqual(d.wait_requests(1)[0]["peer"]["uid"], 65534)

    def test_clean_marker_rewrites_the_file_through_the_descriptor(self):
        self.sb.start_daemon()
        content = b"head TOLVA-STANDIN-CLEAN tail\n"
        resp, data, before, after = self.sb.call(hop_fd, content)
        h = wire.parse_hop(resp)
        self.assertEqual((h["action"], h["av"]), (0, 201))
        self.assertEqual(data, b"head  tail\n")
        self.assertEqual(before, after)

        def read_only():
            with open("/tmp/ro", "wb") as f:
                f.write(content)
            fd = os.open("/tmp/ro", os.O_RDONLY)
            with wire.connect() as s:
                resp = wire.exchange(s, wire.hop_request("cli", fd=True), fd)
            os.close(fd)
            with open("/tmp/ro", "rb") as f:
                return resp, f.read()

        # A descriptor it cannot rewrite through: infected, not cleaned.
        resp, data = self.sb.call(read_only)
        h = wire.parse_hop(resp)
        self.assertEqual((h["action"], h["av"], h["reason"]), (3, 300, 5))
        self.assertEqual([g[:3] for g in h["scanlog"]], [("", "TOLVA-STANDIN-CLEAN", "not cleaned")])
        self.assertEqual(data, content)

    def test_hop_by_path_and_many_requests_per_connection(self):
        d = self.sb.start_daemon()
        self.sb.write("/tmp/infected", wire.EICAR)

        def flow():
            out = []
            with wire.connect() as s:
                out.append(wire.exchange(s, wire.hop_request("cli", path="/tmp/infected", flags=4)))
                out.append(hop_fd(b"clean", sock=s)[0])
                fd = spool_file(b"c")
                wire.send(s, wire.chadd_request("cli", "one", "two", fd=True), fd)   # never answered
                os.close(fd)
                out.append(wire.exchange(s, wire.gset_request("cli")))
            return out

        first, second, third = self.sb.call(flow)
        self.assertEqual(wire.parse_hop(first)["scanlog"], [("/tmp/infected", "EICAR-Test-File", "", "")])
        self.assertEqual(wire.parse_hop(second)["action"], 0)
        self.assertIn("cli", wire.error_text(third))   # the GSET's answer: no settings file for "cli"
        reqs = d.wait_requests(4)
        self.assertEqual([r["seq"] for r in reqs], [1, 2, 3, 4])
        self.assertEqual((reqs[2]["command"], reqs[2]["items"], reqs[2]["answer"], reqs[2]["violations"]),
                         ("CHADD", {"first": "one", "second": "two", "client": "cli"}, None, []))
        self.assertEqual(len({r["conn"] for r in reqs}), 1)
        self.assertEqual(reqs[0]["fields"]["flags"], 4)
        self.assertEqual(reqs[0]["extra"]["path_file"]["nlink"], 1)


class TestQuarantine(DaemonCase):
    def test_list_import_restore_send_delete(self):
        big_id, big_size = (1 << 32) + 5, 5 * (1 << 30)
        d = self.sb.start_daemon(quarantine=[
            {"id": big_id, "size": big_size, "date": 1700000000, "count": 3, "name": "/srv/a.exe",
             "user": "alice", "reason": "infected", "content": b"stored bytes"}])

        def flow():
            out = {}
            with wire.connect() as s:
                q = lambda *a, **k: wire.parse_quar(wire.exchange(s, wire.quar_request(*a, **k), k.get("fdv")))
                out["list"] = wire.parse_quar_list(q(wire.QUAR_LIST)["data"])
                fd = spool_file(b"to be quarantined")
                r = wire.exchange(s, wire.quar_request(wire.QUAR_IMPORT, name="/tmp/imp", reason="added by user",
                                                       fd=True), fd)
                os.close(fd)
                out["import"] = wire.parse_quar(r)
                out["list2"] = wire.parse_quar_list(q(wire.QUAR_LIST)["data"])
                new_id = out["list2"][-1]["id"]
                for obj_id in (big_id, new_id):
                    fd = spool_file(b"old content that is longer")
                    r = wire.exchange(s, wire.quar_request(wire.QUAR_RESTORE, obj_id, fd=True), fd)
                    out.setdefault("restore", []).append((wire.parse_quar(r), os.pread(fd, 100, 0)))
                    os.close(fd)
                out["send_delete"] = q(wire.QUAR_SEND | wire.QUAR_DELETE, big_id)
                out["list3"] = wire.parse_quar_list(q(wire.QUAR_LIST)["data"])
                out["missing"] = q(wire.QUAR_DELETE, 12345)
            return out

        out = self.sb.call(flow)
        self.assertEqual(out["list"], [{"id": big_id, "size": big_size, "date": 1700000000, "count": 3,
                                        "name": "/srv/a.exe", "user": "alice", "reason": "infected"}])
        self.assertIsNone(out["import"]["error"])
        self.assertEqual(len(out["list2"]), 2)
        new = out["list2"][1]
        self.assertEqual((new["name"], new["reason"], new["size"]), ("/tmp/imp", "added by user", 17))
        self.assertGreater(new["id"], big_id)
        self.assertEqual([data for _, data in out["restore"]], [b"stored bytes", b"to be quarantined"])
        self.assertIsNone(out["send_delete"]["error"])
        self.assertEqual([r["id"] for r in out["list3"]], [new["id"]])
        self.assertTrue(out["missing"]["flags"] & wire.QUAR_FAILED)
        self.assertTrue(out["missing"]["error"])
        reqs = d.wait_requests(8)
        imp = reqs[1]
        self.assertEqual((imp["fields"]["flags"], imp["items"]["client"], imp["extra"]["fd"]["mode"]),
                         (wire.QUAR_IMPORT, "quar", "rw"))
        self.assertEqual(reqs[3]["fields"]["id"], big_id)

    def test_failure_flag_from_control(self):
        self.sb.start_daemon(control={"quar_fail": "store is read-only"})

        def flow():
            with wire.connect() as s:
                return wire.parse_quar(wire.exchange(s, wire.quar_request(wire.QUAR_LIST)))

        r = self.sb.call(flow)
        self.assertEqual((r["flags"] & wire.QUAR_FAILED, r["error"]), (wire.QUAR_FAILED, "store is read-only"))


def hop_raw(timeout=5):
    """HOP of a small clean file; returns (bytes as received, number of recv
    calls, whether the daemon closed the connection, whether it timed out)."""
    fd = spool_file(b"hello")
    s = wire.connect(timeout=timeout)
    wire.send(s, wire.hop_request("http", fd=True, display="u"), fd)
    os.close(fd)
    buf, calls, closed, timed_out = b"", 0, False, False
    try:
        while len(buf) < 8 or len(buf) < struct.unpack_from("<I", buf)[0]:
            chunk = s.recv(4096)
            calls += 1
            if not chunk:
                closed = True
                break
            buf += chunk
    except socket.timeout:
        timed_out = True
    s.close()
    return buf, calls, closed, timed_out


class TestFaultModes(DaemonCase):
    def test_each_fault_mode_changed_while_running(self):
        d = self.sb.start_daemon()
        cases = {
            "close=1": lambda b, calls, closed, to: self.assertEqual((b, closed), (b"", True)),
            "close_after=20": lambda b, calls, closed, to: self.assertEqual((len(b), closed), (20, True)),
            "error=scanner broke": lambda b, *_: self.assertEqual(wire.error_text(b), "scanner broke"),
            "short_hop=1": lambda b, *_: self.assertEqual((len(b), wire.word(b, 0), wire.word(b, 4)),
                                                          (47, 47, wire.HOP)),
            "bad_scanlog=1": lambda b, *_: self.assertTrue(wire.parse_hop(b)["incomplete"]),
            "dribble_ms=5": lambda b, calls, *_: (self.assertEqual(wire.parse_hop(b)["action"], 0),
                                                  self.assertGreater(calls, 3)),
            "never=1": lambda b, calls, closed, to: self.assertEqual((b, to), (b"", True)),
            "": lambda b, *_: self.assertEqual(wire.parse_hop(b)["action"], 0),
        }
        for control, check in cases.items():
            with self.subTest(control=control):
                d.set_control(control + "\n")
                check(*self.sb.call(hop_raw, 0.5 if control == "never=1" else 5))
        faults = [r["fault"] for r in d.wait_requests(len(cases))]
        self.assertEqual(faults, ["close", "close_after", "error", "short_hop", "bad_scanlog", "dribble",
                                  "never", None])

    def test_delay_and_fault_on_selects_commands(self):
        d = self.sb.start_daemon(settings={"http": "a=1\n"},
                                 control={"delay_ms": 150, "error": "only gset", "fault_on": "gset"})

        def flow():
            with wire.connect() as s:
                t = time.monotonic()
                g = wire.exchange(s, wire.gset_request("http"))
                return g, time.monotonic() - t, hop_fd(b"ok", sock=s)[0]

        g, elapsed, h = self.sb.call(flow)
        self.assertEqual(wire.error_text(g), "only gset")
        self.assertGreaterEqual(elapsed, 0.15)
        self.assertEqual(wire.parse_hop(h)["action"], 0)
        self.assertEqual([r["fault"] for r in d.wait_requests(2)], ["error+delay", None])


class TestDiscovery(DaemonCase):
    def test_switches(self):
        cases = [
            ([], None),
            (["--no-segment"], "no segment"),
            (["--segment-size", "511"], "size 511"),
            (["--segment-size", "513"], "size 513"),
            (["--segment-version", "0x0004050A"], "version 0x0004050a"),
            (["--segment-empty-name"], "empty socket name"),
            (["--segment-uid", "65534"], "creator 65534"),
        ]

        def discover():
            try:
                return wire.read_discovery()
            except wire.NotFound as e:
                return e.args[0]

        for args, reason in cases:
            with self.subTest(args=args):
                d = self.sb.start_daemon(args=args)
                got = self.sb.call(discover)
                if reason is None:
                    self.assertEqual((got["abstract"], got["name"], got["language"]),
                                     (False, b"/var/opt/vemora/tolva/lib/tolva_daemon.sock", "en"))
                    self.assertEqual(got["pid"], d.pid)   # seen from the caller's pid namespace
                else:
                    self.assertEqual(got, reason)
                self.assertEqual(d.stop(), 0)
                self.assertEqual(self.sb.call(discover), "no segment")   # removed when the daemon ends

    def test_socket_directory_is_made_and_a_bind_failure_names_the_path(self):
        # The default socket's directory does not exist on a fresh host.
        self.sb.run(["rm", "-rf", "/var/opt/vemora/tolva/lib"], timeout=10)
        d = self.sb.start_daemon()
        self.assertTrue(self.sb.exists("/var/opt/vemora/tolva/lib/tolva_daemon.sock"))
        self.assertEqual(self.sb.call(wire.read_discovery)["name"], b"/var/opt/vemora/tolva/lib/tolva_daemon.sock")
        self.assertEqual(d.stop(), 0)

        self.sb.write("/run/sandbox/plain", "x")
        with self.assertRaises(RuntimeError) as cm:
            self.sb.start_daemon(socket="/run/sandbox/plain/d.sock")
        self.assertIn("cannot bind the socket /run/sandbox/plain/d.sock: Not a directory", str(cm.exception))

    def test_abstract_name_delay_and_language_change(self):
        d = self.sb.start_daemon(abstract="tolva-test", language="de", args=["--segment-delay", "300"])

        def discover():
            try:
                return wire.read_discovery()
            except wire.NotFound:
                return None

        # The record may appear at once on a slow machine; the client waits for it.
        rec = self.sb.call(lambda: wait_for(discover, 10, "the delayed segment"))
        self.assertEqual((rec["abstract"], rec["name"], rec["language"]), (True, b"tolva-test", "de"))

        def gset_via_abstract():
            with wire.connect() as s:
                return wire.exchange(s, wire.gset_request("nosuch"))

        self.assertIsNotNone(wire.error_text(self.sb.call(gset_via_abstract)))
        d.set_control({"language": "fr"})
        lang = self.sb.call(lambda: wait_for(lambda: discover()["language"] == "fr" and "fr", 10, "language"))
        self.assertEqual(lang, "fr")


class TestEventLog(DaemonCase):
    def test_record_is_decoded(self):
        d = self.sb.start_daemon()
        text = "IDBA_X|Grüße \U0001d11e done"
        rec = wire.el_record(0x02000101, 0x80000000, text)
        self.assertEqual(self.sb.call(wire.send_el, rec), 0)
        ev = d.wait_events(1)[0]
        self.assertEqual((ev["mtype"], ev["size"], ev["violations"]), (1, len(rec), []))
        self.assertEqual(ev["header"], list(struct.unpack_from("<6I", rec, 0)))
        self.assertEqual(ev["header"][:4], [24, 0x02000101, 0x80000000, 24])
        self.assertEqual(ev["texts"], [text, "", ""])
        bad = struct.pack("<6I", 24, 1, 2, 24, 0, 0) + "abc".encode("utf-16-le")   # no zero unit
        self.assertEqual(self.sb.call(wire.send_el, bad), 0)
        self.assertEqual(d.wait_events(2)[1]["violations"], ["text 1 is unterminated"])

    def test_no_queue_and_full_queue(self):
        rec = wire.el_record(0x02000104, 0x40000000, "warning")
        for args, expected in ((["--no-queue"], wire.ENOENT), (["--queue-bytes", "1"], wire.EAGAIN)):
            with self.subTest(args=args):
                d = self.sb.start_daemon(args=args)
                self.assertEqual(self.sb.call(wire.send_el, rec), expected)
                d.stop()


def raw_exchange(msg, fd=None, half_close=False):
    s = wire.connect()
    wire.send(s, msg, fd)
    if half_close:
        s.shutdown(socket.SHUT_WR)
    try:
        return wire.recv_response(s)
    finally:
        s.close()


class TestRequestChecks(DaemonCase):
    def test_violations_are_logged_and_answered_with_an_error(self):
        d = self.sb.start_daemon()
        good = wire.hop_request("http", fd=True, display="x")

        def patched(msg, off, value):
            m = bytearray(msg)
            struct.pack_into("<I", m, off, value)
            return bytes(m)

        cases = [
            # message, pass a descriptor, half-close, expected violation (substring)
            (patched(good, 0, len(good) + 10), True, True, "connection closed after"),
            (patched(good, 0, len(good) - 4), True, False, "more bytes came"),
            (patched(good, 24, len(good) + 3), True, False, "past the end"),
            (good[:-1], True, False, None),   # fixed below: length word of the cut message
            (wire.hop_request("http", fd=True, display="x")[:20] + struct.pack("<I", 60)
             + good[24:52] + b"x\0/tmp/f\0http\0", True, False, "both a descriptor and a path"),
            (wire.hop_request("http", fd=False, display="x"), True, False, "descriptor bit is clear"),
            (wire.hop_request("http", fd=True, display="x"), False, False, "no descriptor came"),
            (wire.build(wire.GSET | wire.FD_BIT, 16, {}, [], "http"), True, False, "GSET carries a descriptor"),
            (wire.build(99, 16, {}, [], "http"), False, False, None),
        ]
        cut = bytearray(good[:-1])
        struct.pack_into("<I", cut, 0, len(cut))
        cases[3] = (bytes(cut), True, False, "unterminated")

        def run(msg, with_fd, half):
            fd = spool_file(b"data") if with_fd else None
            try:
                return raw_exchange(msg, fd, half)
            finally:
                if fd is not None:
                    os.close(fd)

        for i, (msg, with_fd, half, violation) in enumerate(cases):
            with self.subTest(case=i, violation=violation):
                resp = self.sb.call(run, msg, with_fd, half)
                req = d.wait_requests(i + 1)[i]
                if half:
                    self.assertIsNone(resp)
                    self.assertIsNone(req["answer"])
                else:
                    self.assertIsNotNone(wire.error_text(resp))
                if violation is None:
                    self.assertEqual(req["violations"], [])
                    self.assertIn("unknown command", wire.error_text(resp))
                else:
                    self.assertTrue(any(violation in v for v in req["violations"]), req["violations"])
        # A descriptor that came with a later send than the first byte, even
        # when the kernel hands both sends over in one read.
        os.kill(d.pid, signal.SIGSTOP)
        try:
            call = self.sb.start_call(split_hop, "/tmp/sent")
            wait_for(lambda: self.sb.exists("/tmp/sent"), 10, "both sends")
        finally:
            os.kill(d.pid, signal.SIGCONT)
        self.assertIsNotNone(wire.error_text(call.result(10)))
        req = d.wait_requests(len(cases) + 1)[-1]
        self.assertIn("a descriptor came after the first bytes of the request", req["violations"])
        # A well-formed request after all that is still served.
        self.assertEqual(wire.parse_hop(self.sb.call(hop_fd, b"fine")[0])["action"], 0)


def split_hop(marker):
    """A HOP whose descriptor travels with its second send, both sent while
    the daemon is held, so that one read hands both over; the answer."""
    fd = spool_file(b"data")
    msg = wire.hop_request("http", fd=True, display="x")
    with wire.connect() as s:
        s.sendall(msg[:10])
        wire.send(s, msg[10:], fd)
        os.close(fd)
        open(marker, "w").close()
        return wire.recv_response(s)


def many_connections(n):
    socks = [wire.connect() for _ in range(n)]
    fds = [spool_file(wire.EICAR if i % 2 else b"clean") for i in range(n)]
    for s, fd in zip(socks, fds):
        wire.send(s, wire.hop_request("http", fd=True, display="d"), fd)
    actions = [wire.parse_hop(wire.recv_response(s))["action"] for s in socks]
    for s, fd in zip(socks, fds):
        s.close()
        os.close(fd)
    return actions


class TestInstantAndParallel(unittest.TestCase):
    def test_instant_mode_serves_hundreds_of_connections(self):
        with Sandbox() as sb:
            d = sb.start_daemon(args=["--instant"])
            self.assertEqual(sb.call(many_connections, 300), [0, 3] * 150)
            self.assertEqual(d.requests(), [])

    def test_whole_mode_reads_every_byte(self):
        # Plain instant mode looks at the first 64 KiB only; whole mode finds
        # the string anywhere, also where it spans two of its reads.
        def verdicts(contents):
            out = []
            with wire.connect() as s:
                for content in contents:
                    fd = spool_file(content)
                    wire.send(s, wire.hop_request("http", fd=True, display="d"), fd)
                    os.close(fd)
                    out.append(wire.parse_hop(wire.recv_response(s))["action"])
            return out

        half = len(wire.EICAR) // 2
        # The last: a file of just one whole read, the string in its last bytes.
        cases = [b"x" * 100, b"x" * (5 << 20) + wire.EICAR, b"x" * ((256 << 10) - half) + wire.EICAR + b"y" * 10,
                 wire.EICAR, b"x" * ((256 << 10) - len(wire.EICAR)) + wire.EICAR]
        for args, expected in ((["--instant"], [0, 0, 0, 3, 0]), (["--whole"], [0, 3, 3, 3, 3])):
            with Sandbox() as sb:
                sb.start_daemon(args=args)
                self.assertEqual(sb.call(verdicts, cases), expected, args)

    def test_sandboxes_side_by_side(self):
        sbs = [Sandbox().start() for _ in range(3)]
        try:
            for i, sb in enumerate(sbs):
                sb.start_daemon(settings={"http": "who=%d\n" % i})

            def fetch():
                with wire.connect() as s:
                    return wire.parse_gset(wire.exchange(s, wire.gset_request("http")))["text"]

            calls = [sb.start_call(fetch) for sb in sbs]
            self.assertEqual([c.result(20) for c in calls], [b"who=%d\n" % i for i in range(3)])
            keys = {sb.call(lambda: wire.ftok(DAEMON_PATH, 50)) for sb in sbs}
            self.assertEqual(len(keys), 1)   # same key, separate IPC namespaces
        finally:
            for sb in sbs:
                sb.close()


if __name__ == "__main__":
    unittest.main()
