"""The library's daemon client against the stand-in daemon and against small
scripted peers, each in its own sandbox: which discovery records it accepts,
its three connection attempts one second apart and their messages, the
daemon's language, the peer's user id, the request bytes, and how a whole
response is found (dribbled, two at once, cut short, too short a length
word) in the blocking and the select-loop service.

The scripted peer (fake_daemon) publishes a record of its own and listens
where it says, so that a test can choose every byte of an answer and see
every byte of a request; the stand-in shows that the client and a strict
daemon agree."""

import contextlib
import ctypes
import os
import select
import socket
import struct
import time
import unittest

import wire
from sandbox import Sandbox, OPT_BIN, DAEMON_PATH, DAEMON_SOCKET, STATE, wait_for

PROBE = OPT_BIN + "/daemon_probe"
READY = STATE + "/fake.ready"
STOP = STATE + "/fake.stop"

_libc = ctypes.CDLL(None, use_errno=True)
_libc.shmat.restype = ctypes.c_void_p
_libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
_libc.shmdt.argtypes = [ctypes.c_void_p]
IPC_CREAT = 0o1000


def le32(*words):
    return b"".join(struct.pack("<I", w) for w in words)


def error_response(text):
    body = text.encode() + b"\0"
    return le32(12 + len(body), 0, 0) + body


def publish(name, abstract):
    """A discovery record made by root, as the daemon writes it."""
    rec = bytearray(512)
    if abstract:
        rec[1:1 + len(name)] = name
    else:
        rec[0:len(name)] = name
    struct.pack_into("<I", rec, 256, wire.VERSION)
    rec[264:266] = b"en"
    shmid = _libc.shmget(wire.ftok(DAEMON_PATH, 50), 512, IPC_CREAT | 0o644)
    assert shmid >= 0, os.strerror(ctypes.get_errno())
    addr = _libc.shmat(shmid, None, 0)
    ctypes.memmove(addr, bytes(rec), 512)
    _libc.shmdt(addr)


def read_request(conn):
    """One request by its length word, with the descriptors that came and
    whether each came with the request's first bytes."""
    data, fds = b"", []
    while len(data) < 4 or len(data) < struct.unpack_from("<I", data)[0]:
        msg, anc, _, _ = conn.recvmsg(65536, socket.CMSG_SPACE(4 * 4))
        if not msg:
            break
        for level, kind, payload in anc:
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                for i in range(len(payload) // 4):
                    fd = struct.unpack_from("i", payload, 4 * i)[0]
                    fds.append({"first": not data, "size": os.fstat(fd).st_size})
                    os.close(fd)
        data += msg
    return data, fds


def fake_daemon(name=b"tolva-fake", abstract=True, uid=0, replies=(), listen=True, timeout=20, full=False):
    """Publishes a record for name; unless listen is false, accepts
    connections (a listener of user uid when uid is not 0) until the stop
    file exists, reads one request on each and sends the replies in order
    (b"" closes the connection at once); then keeps the connection open
    until the client closes it. Returns [(request bytes, descriptors)].
    full: a listener that never accepts, its queue filled by connections
    of its own."""
    publish(name, abstract)
    seen = []
    s = None
    if full:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(b"\0" + name.ljust(107, b"\0"))
        s.listen(0)
        queued = []
        while True:
            c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            c.setblocking(False)
            try:
                c.connect(b"\0" + name.ljust(107, b"\0"))
            except BlockingIOError:
                c.close()
                break
            queued.append(c)
        open(READY, "w").close()
        deadline = time.monotonic() + timeout
        while not os.path.exists(STOP) and time.monotonic() < deadline:
            time.sleep(0.02)
        for c in queued:
            c.close()
        s.close()
        return seen
    if listen:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(b"\0" + name.ljust(107, b"\0") if abstract else name)
        if uid:
            pid = os.fork()
            if pid == 0:   # the listener's credentials are those of who calls listen
                os.setuid(uid)
                s.listen(8)
                os._exit(0)
            os.waitpid(pid, 0)
        else:
            s.listen(8)
    open(READY, "w").close()
    deadline = time.monotonic() + timeout
    while not os.path.exists(STOP) and time.monotonic() < deadline:
        if not s or not select.select([s], [], [], 0.02)[0]:
            time.sleep(0.02) if not s else None
            continue
        conn, _ = s.accept()
        with conn:
            if uid:   # the client leaves at once; count the attempt
                seen.append((b"", []))
                continue
            seen.append(read_request(conn))
            for chunk in replies:
                if not chunk:
                    break
                conn.sendall(chunk)
            else:
                conn.settimeout(max(0.1, deadline - time.monotonic()))
                with contextlib.suppress(OSError):
                    while conn.recv(4096):
                        pass
    if s:
        s.close()
    return seen


@contextlib.contextmanager
def faked(sb, **kwargs):
    """Runs fake_daemon in the sandbox for the body of the with; yields a
    list that holds the peer's result once the body is done."""
    call = sb.start_call(fake_daemon, **kwargs)
    out = []
    try:
        wait_for(lambda: sb.exists(READY), 10, "the fake daemon")
        yield out
    finally:
        sb.write(STOP, b"")
        out.extend(call.result(30))


def _in_pause(pid):
    """Whether the program waits in select (how the client pauses between
    attempts: it calls nothing else that waits before connecting)."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            return f.read().split()[0] in ("23", "270")   # select, pselect6 on x86-64
    except (OSError, IndexError):
        return False


def parse(stdout):
    """key=value lines; keys that repeat (one per response) become lists."""
    d = {}
    for line in stdout.decode().splitlines():
        k, _, v = line.partition("=")
        d.setdefault(k, []).append(v)
    return {k: v if len(v) > 1 else v[0] for k, v in d.items()}


def errors(stderr):
    """The texts of the error lines a program wrote to standard error."""
    return [l.split(": ", 1)[1] for l in stderr.decode().splitlines() if l.startswith("error[")]


class Discovery(unittest.TestCase):
    def test_record_acceptance(self):
        # A record that is there but refused is named with the reason, so
        # that the admin is not sent looking for a daemon that runs.
        refused = "Daemon is not running: a daemon record was found but not used, as "
        cases = [
            ({}, None),
            ({"abstract": "tolva-abstract"}, None),
            ({"args": ["--no-segment"]}, "Daemon is not running"),
            ({"args": ["--segment-size", "511"]}, refused + "it is 511 bytes long, not 512"),
            ({"args": ["--segment-size", "513"]}, refused + "it is 513 bytes long, not 512"),
            ({"args": ["--segment-uid", "65534"]}, refused + "it was made by user 65534, not by root"),
            ({"args": ["--segment-version", "0x0004050A"]}, refused + "its version is 0x0004050A, not 0x0004050B"),
            ({"args": ["--segment-empty-name"]}, refused + "it names no socket"),
        ]
        with Sandbox(programs=["daemon_probe"]) as sb:
            for kwargs, error in cases:
                with self.subTest(**kwargs):
                    d = sb.start_daemon(**kwargs)
                    r = sb.run([PROBE, "connect", "1"], timeout=20)
                    self.assertEqual(parse(r.stdout)["connected"], "0" if error else "1", r.stderr)
                    self.assertEqual(errors(r.stderr), [error] if error else [])
                    self.assertEqual(d.stop(), 0)

    def test_three_attempts_one_second_apart(self):
        # No record at all, a record of a path nobody listens on, and one of
        # an abstract name nobody listens on (named without its leading NUL);
        # with a connect time-out a refused connection is not logged.
        cases = [
            (None, [], ["Daemon is not running"]),
            ({"name": b"/var/opt/vemora/tolva/lib/gone.sock", "abstract": False, "listen": False}, [],
             ["Cannot connect to /var/opt/vemora/tolva/lib/gone.sock: No such file or directory"]),
            ({"name": b"tolva-gone", "listen": False}, [], ["Cannot connect to tolva-gone: Connection refused"]),
            ({"name": b"tolva-gone", "listen": False}, ["1"], []),
        ]
        with contextlib.ExitStack() as stack:
            runs = []
            for fake, extra, _ in cases:
                sb = stack.enter_context(Sandbox(programs=["daemon_probe"]))
                if fake:
                    stack.enter_context(faked(sb, **fake))
                runs.append(sb.spawn([PROBE, "connect", "3"] + extra))
            for p, (fake, extra, want) in zip(runs, cases):
                with self.subTest(fake=fake, timeout=extra):
                    out, err = p.communicate(timeout=30)
                    got = parse(out)
                    self.assertEqual(got["connected"], "0")
                    self.assertEqual(errors(err), want)
                    # Two pauses of one second, none after the last attempt.
                    self.assertGreaterEqual(int(got["elapsed_ms"]), 1900)
                    self.assertLess(int(got["elapsed_ms"]), 4000)

    def test_daemon_that_stopped_accepting_holds_a_connect_only_for_the_scan_bound(self):
        # Without a connect time-out the connect waits for room in the
        # daemon's listen queue, at most for timeout_scan (here 1 s).
        with Sandbox(programs=["daemon_probe"]) as sb, faked(sb, full=True):
            r = sb.run([PROBE, "connect", "1", "0", "1"], timeout=20)
            got = parse(r.stdout)
            self.assertEqual(got["connected"], "0", r.stderr)
            self.assertEqual(errors(r.stderr), ["Cannot connect to tolva-fake: Resource temporarily unavailable"])
            self.assertGreaterEqual(int(got["elapsed_ms"]), 900)
            self.assertLess(int(got["elapsed_ms"]), 5000)

    def test_connect_time_out_gives_a_blocking_socket_with_time_outs(self):
        with Sandbox(programs=["daemon_probe"]) as sb:
            sb.start_daemon()
            got = parse(sb.run([PROBE, "connect", "3", "7"], timeout=20).stdout)
            self.assertEqual((got["connected"], got["rcvtimeo"], got["nonblocking"]), ("1", "7", "0"))

    def test_record_that_appears_later_connects_on_the_second_attempt(self):
        # The daemon listens but has published no record; the record appears
        # while the client pauses after its first attempt. The client is held
        # stopped meanwhile, so that a loaded machine cannot let the pause end
        # first. With two attempts, being connected means the second attempt
        # read the record anew.
        with Sandbox(programs=["daemon_probe"]) as sb:
            sb.start_daemon(args=["--no-segment"])
            p = sb.spawn([PROBE, "connect", "2"])
            wait_for(lambda: _in_pause(p.pid), 20, "the client's pause after its first attempt")
            with p.stopped():
                sb.call(publish, DAEMON_SOCKET.encode(), False)
            out, err = p.communicate(timeout=30)
            got = parse(out)
            self.assertEqual(got["connected"], "1", err)
            self.assertEqual(errors(err), [])
            self.assertGreaterEqual(int(got["elapsed_ms"]), 950)

    def test_daemon_language_is_adopted(self):
        po = ('msgid ""\nmsgstr "Content-Type: text/plain; charset=UTF-8\\n"\n\n'
              'msgid "IDBA_DAEMON_CLOSED_CONN"\nmsgstr "Der Daemon hat die Verbindung beendet"\n')
        with Sandbox(programs=["daemon_probe"], catalogues={"de": po}) as sb:
            sb.start_daemon(language="de", control={"close": 1})
            r = sb.run([PROBE, "gset", "cli", "blocking"], timeout=20)
            got = parse(r.stdout)
            self.assertEqual(got["language"], "de", r.stderr)
            self.assertEqual(got["text"], "Der Daemon hat die Verbindung beendet")

    def test_peer_that_is_not_root_is_refused(self):
        for uid, connected in ((65534, "0"), (0, "1")):
            with self.subTest(uid=uid), Sandbox(programs=["daemon_probe"]) as sb:
                with faked(sb, uid=uid, replies=[b""]) as seen:
                    r = sb.run([PROBE, "connect", "3"], timeout=20)
                got = parse(r.stdout)
                self.assertEqual(got["connected"], connected, r.stderr)
                if uid:
                    self.assertEqual(errors(r.stderr), ["Cannot connect to tolva-fake: Connection refused"])
                    self.assertEqual(len(seen), 3)   # every attempt reached the impostor and left
                else:
                    self.assertEqual(errors(r.stderr), [])


class Framing(unittest.TestCase):
    def test_request_bytes_and_descriptor(self):
        with Sandbox(programs=["daemon_probe"], files={"/tmp/obj": b"0123456789"}) as sb:
            with faked(sb, replies=[error_response("fine")]) as seen:
                r = sb.run([PROBE, "hop", "/tmp/obj"], timeout=20)
            self.assertEqual(parse(r.stdout)["text"], "fine", r.stderr)
            data, fds = seen[0]
            want = (b"\x3e\x00\x00\x00" b"\x05\x00\x10\x00" b"\x00\x00\x00\x00" b"\x3a\x00\x00\x00"
                    b"\x00\x00\x00\x00" b"\x00\x00\x00\x00" b"\x34\x00\x00\x00" b"\x00\x00\x00\x00"
                    b"\x92\x10\x00\x00" b"\x08\x07\x06\x05\x04\x03\x02\x01" b"\x00\x00\x00\x00\x00\x00\x00\x00"
                    b"shown\x00" b"cli\x00")
            self.assertEqual(data, want)
            self.assertEqual(fds, [{"first": True, "size": 10}])

        with Sandbox(programs=["daemon_probe"]) as sb:
            with faked(sb, replies=[error_response("x")]) as seen:
                sb.run([PROBE, "gset", "smtp", "blocking"], timeout=20)
            self.assertEqual(seen[0], (b"\x15\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x10\x00\x00\x00smtp\x00", []))

    def test_the_stand_in_accepts_what_the_client_sends(self):
        with Sandbox(programs=["daemon_probe"], files={"/tmp/obj": wire.EICAR}) as sb:
            d = sb.start_daemon()
            r = sb.run([PROBE, "hop", "/tmp/obj"], timeout=20)
            self.assertEqual(parse(r.stdout)["code"], "5", r.stderr)
            req = d.wait_requests(1)[0]
            self.assertEqual((req["code"], req["fds"], req["violations"]), (0x100005, 1, []))
            self.assertEqual(req["items"], {"client": "cli", "display": "shown", "path": None, "user": None})


class SilentDaemon(unittest.TestCase):
    def test_a_scan_that_gets_no_answer_is_given_up_at_the_bound(self):
        with Sandbox(programs=["daemon_probe"], files={"/tmp/obj": b"plain"}) as sb:
            d = sb.start_daemon(control={"never": 1})
            r = sb.run([PROBE, "hop", "/tmp/obj", "1"], timeout=20)
            got = parse(r.stdout)
            self.assertEqual((got["code"], got["text"], got["timed_out"], got["closed"]),
                             ("0", "not scanned (timeout)", "1", "1"), r.stderr)
            self.assertTrue(1000 <= int(got["elapsed_ms"]) < 10000, got["elapsed_ms"])
            req = d.wait_requests(1)[0]
            self.assertEqual((req["command"], req["violations"], req["answer"]), ("HOP", [], None))


class Responses(unittest.TestCase):
    SETTINGS = {"cli": "syslog_facility=\"none\"\n" + "# padding\n" * 40}

    def expected_gset(self, sb):
        def direct():
            with wire.connect() as s:
                return wire.exchange(s, wire.gset_request("cli"))
        return sb.call(direct).hex()

    def test_whole_replies_in_both_services(self):
        with Sandbox(programs=["daemon_probe"]) as sb:
            d = sb.start_daemon(settings=self.SETTINGS)
            want = self.expected_gset(sb)
            for control in ({}, {"dribble_ms": 2}):
                for mode in ("blocking", "select"):
                    with self.subTest(control=control, mode=mode):
                        d.set_control(control)
                        r = sb.run([PROBE, "gset", "cli", mode], timeout=30)
                        got = parse(r.stdout)
                        self.assertEqual(got["hex"], want, r.stderr)
                        if mode == "select":
                            # Each pass reads once: a dribbled reply takes many.
                            self.assertGreater(int(got["passes"]), 10 if control else 0)

    def test_daemon_closing_mid_reply(self):
        with Sandbox(programs=["daemon_probe"]) as sb:
            sb.start_daemon(settings=self.SETTINGS, control={"close_after": 20})
            for mode in ("blocking", "select"):
                with self.subTest(mode=mode):
                    r = sb.run([PROBE, "gset", "cli", mode], timeout=20)
                    got = parse(r.stdout)
                    self.assertEqual((got["code"], got["length"], got["text"]),
                                     ("0", str(len("Daemon closed connection") + 13), "Daemon closed connection"),
                                     r.stderr)

    def test_two_replies_in_one_read_and_a_short_length_word(self):
        # The peer keeps the connection open after its replies: a client
        # that read again where it must not would wait for ever. In the
        # select-loop service a connection carries one reply, so only the
        # blocking service is asked for a second one.
        first, second = error_response("first"), error_response("second")
        invalid = "Invalid response: Length word 4 below 8"
        cases = [
            ([first + second], "blocking", ["first", "second"], []),
            ([le32(4, 2)], "blocking", [invalid, "Daemon closed connection"], [invalid]),
            ([le32(4, 2)], "select", [invalid], [invalid]),
        ]
        for replies, mode, texts, errs in cases:
            with self.subTest(replies=replies, mode=mode), Sandbox(programs=["daemon_probe"]) as sb:
                with faked(sb, replies=replies):
                    r = sb.run([PROBE, "gset", "cli", mode, str(len(texts))], timeout=20)
                got = parse(r.stdout)
                self.assertEqual(got["text"], texts if len(texts) > 1 else texts[0], r.stderr)
                self.assertEqual(errors(r.stderr), errs)


if __name__ == "__main__":
    unittest.main()
