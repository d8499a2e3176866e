"""tolva_mird in the sandbox: the mirror directory served flat over plain
HTTP, "update.ver" open under every authentication mode, Basic credentials
checked (no domain part), nothing served from outside the mirror directory,
and the exit statuses of the start and of SIGTERM and SIGINT. Under hostile
and heavy clients: pipelined downloads and large bodies with flat memory,
error answers that reach curl before the close, and slow clients that hold
no connection beyond the head bound."""

import base64
import http.client
import os
import signal
import time
import unittest

import slowclients
from proxytest import agent_output, can_connect, start_agent, stop
from sandbox import ETC, OPT_BIN, STATE, VAR, Sandbox, wait_for

PORT = 12221
MIRROR = VAR + "/lib/mirror"
FILES = {
    MIRROR + "/update.ver": b"[update]\nversion=4.5.11\n",
    MIRROR + "/engine.nup": bytes(range(256)) * 40,
    MIRROR + "/page.php": b"<?php echo 'not run'; ?>\n",
    MIRROR + "/sub/inner.nup": b"inner\n",
    ETC + "/secret.txt": b"outside the mirror\n",
}


def get(port, path, auth=None, host="127.0.0.1"):
    """One GET on a fresh connection: (status, headers dict, body)."""
    c = http.client.HTTPConnection(host, port, timeout=20)
    headers = {}
    if auth is not None:
        headers["Authorization"] = "Basic " + base64.b64encode(auth.encode()).decode()
    c.request("GET", path, headers=headers)
    r = c.getresponse()
    out = (r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
    c.close()
    return out


def many_gets(port, path, count):
    """count GETs at once, each on its own connection: the bodies in order."""
    import threading
    bodies = [None] * count

    def one(i):
        bodies[i] = get(port, path)[2]
    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    return bodies


def raw_get(port, path):
    """A request line sent as written (http.client would normalise it)."""
    import socket
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.sendall(b"GET " + path + b" HTTP/1.0\r\n\r\n")
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    return int(data.split(b" ", 2)[1])


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(f.read().split("VmHWM:")[1].split()[0])


def pipelined(port, path, count):
    """count GETs in one write, then every answer read: (answers, body bytes)."""
    import socket
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(("GET %s HTTP/1.1\r\nHost: m\r\n\r\n" % path).encode() * count)
    f = s.makefile("rb")
    answers = body = 0
    for _ in range(count):
        assert f.readline().startswith(b"HTTP/1.1 200 "), "answer %d" % answers
        length = 0
        while True:
            line = f.readline()
            if line in (b"\r\n", b""):
                break
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        body += len(f.read(length))
        answers += 1
    s.close()
    return answers, body


def section(auth_mode=None, extra=""):
    text = "listen_port=%d\nsyslog_facility=\"daemon\"\nsyslog_class=\"error:warning:debug\"\n" % PORT
    if auth_mode:
        text += "auth_mode=\"%s\"\nusername=\"mirror\"\npassword=\"upd:ate\"\n" % auth_mode
    return text + extra


class MirrorServer(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox(programs=["tolva_mird"], files=FILES).start()
        self.addCleanup(self.sb.close)
        os.symlink(ETC + "/secret.txt", self.sb.path(MIRROR + "/link.txt"))
        os.symlink("engine.nup", self.sb.path(MIRROR + "/alias.nup"))
        self.daemon = self.sb.start_daemon(settings={"mird": section()})

    def start(self, text):
        self.daemon.write_settings("mird", text)
        p = start_agent(self.sb, "tolva_mird", PORT)
        self.addCleanup(stop, p)
        return p

    def test_files_are_served_flat_and_nothing_from_outside(self):
        p = self.start(section())
        status, headers, body = self.sb.call(get, PORT, "/engine.nup")
        self.assertEqual((status, body), (200, FILES[MIRROR + "/engine.nup"]))
        self.assertEqual(headers["content-type"], "application/octet-stream")
        self.assertEqual(headers["server"], "0.0.0.0")  # all IPv4 addresses without listen_addr
        self.assertEqual(self.sb.call(get, PORT, "/alias.nup")[2], FILES[MIRROR + "/engine.nup"])
        # More clients at once than there are workers, each served whole.
        self.assertEqual(self.sb.call(many_gets, PORT, "/engine.nup", 40, timeout=90),
                         [FILES[MIRROR + "/engine.nup"]] * 40)
        status, headers, body = self.sb.call(get, PORT, "/page.php")
        self.assertEqual((status, body), (200, FILES[MIRROR + "/page.php"]))  # not run, sent raw
        self.assertNotIn("content-type", headers)
        for path, want in [("/sub/inner.nup", 404), ("/missing.nup", 404), ("/", 500),
                           ("/link.txt", 404),  # a link out of the directory
                           ("/sub", 400)]:  # a directory opens, but does not read
            status, _, body = self.sb.call(get, PORT, path)
            self.assertEqual(status, want, path)
            self.assertNotIn(b"outside the mirror", body)
        for path in [b"/../../../etc/opt/vemora/tolva/secret.txt", b"/sub/../engine.nup", b"/..", b"../update.ver"]:
            self.assertEqual(self.sb.call(raw_get, PORT, path), 400, path)
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait(20), 0, agent_output(self.sb, "tolva_mird"))
        self.assertFalse(self.sb.call(can_connect, PORT))

    def test_basic_authentication_leaves_update_ver_open(self):
        p = self.start(section("basic"))
        status, _, body = self.sb.call(get, PORT, "/update.ver")
        self.assertEqual((status, body), (200, FILES[MIRROR + "/update.ver"]))
        status, headers, body = self.sb.call(get, PORT, "/engine.nup")
        self.assertEqual(status, 401)
        self.assertEqual(headers["www-authenticate"], 'Basic  realm="Sarvik Engine Updates"')
        self.assertIn(b"401 - Unauthorized", body)
        self.assertEqual(self.sb.call(get, PORT, "/engine.nup", "mirror:upd:ate")[2], FILES[MIRROR + "/engine.nup"])
        for creds in ["mirror:upd:atE", "Mirror:upd:ate", "mirror:", ":", "dom\\mirror:upd:ate",
                      "dom/mirror:upd:ate", "mirror:upd:ate\0x"]:
            self.assertEqual(self.sb.call(get, PORT, "/engine.nup", creds)[0], 401, creds)
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(20), 0, agent_output(self.sb, "tolva_mird"))

    def test_ntlm_and_server_authentication_modes(self):
        p = self.start(section("NTLM"))
        self.assertEqual(self.sb.call(get, PORT, "/update.ver")[0], 200)
        status, headers, _ = self.sb.call(get, PORT, "/engine.nup", "mirror:upd:ate")
        self.assertEqual((status, headers["www-authenticate"]), (401, "NTLM"))
        stop(p)
        p = self.start(section("Vemora_ServerAuth"))
        self.assertEqual(self.sb.call(get, PORT, "/update.ver")[0], 500)
        stop(p)
        # An unknown keyword serves everybody, as none does.
        self.start(section("kerberos"))
        self.assertEqual(self.sb.call(get, PORT, "/engine.nup")[0], 200)

    def test_basic_without_a_configured_user_lets_nobody_in(self):
        self.start("listen_port=%d\nauth_mode=\"basic\"\n" % PORT)
        self.assertEqual(self.sb.call(get, PORT, "/engine.nup", ":")[0], 401)
        self.assertEqual(self.sb.call(get, PORT, "/update.ver")[0], 200)

    def test_start_failures(self):
        run = lambda: self.sb.run([OPT_BIN + "/tolva_mird"], timeout=30)
        # A listening socket that cannot be had is named with its cause on
        # standard error: an address that is not this host's, a number that
        # is no port (not taken modulo 65536), a port in use.
        cases = [
            (section(extra="listen_addr=\"10.254.254.254\"\n"),
             "Cannot bind to 10.254.254.254:%d: Cannot assign requested address\n" % PORT),
            (section().replace("listen_port=%d" % PORT, "listen_port=%d" % (PORT + 65536)),
             "Cannot create new socket for 0.0.0.0:%d: not a port (0 to 65535)\n" % (PORT + 65536)),
            (section(), "Cannot bind to 0.0.0.0:%d: Address already in use\n" % PORT),
        ]
        for text, message in cases:
            with self.subTest(message=message):
                first = self.start(text) if "in use" in message else None
                self.daemon.write_settings("mird", text)
                r = run()
                self.assertEqual(r.returncode, 69, r.stderr)
                self.assertIn(message, r.stderr.decode())
                if first:
                    stop(first)
        self.daemon.set_control({"fault_on": "gset", "error": "no section"})
        self.assertEqual(run().returncode, 69)
        r = self.sb.run([OPT_BIN + "/tolva_mird", "extra"], timeout=30)
        self.assertEqual(r.returncode, 64)


class MirrorUnderLoad(unittest.TestCase):
    """Memory stays flat whatever clients send; answers arrive whole."""

    def setUp(self):
        self.sb = Sandbox(programs=["tolva_mird"], files={MIRROR + "/update.ver": FILES[MIRROR + "/update.ver"]})
        self.sb.start()
        self.addCleanup(self.sb.close)
        self.sb.write(MIRROR + "/big.nup", os.urandom(4 * 1024 * 1024))
        self.daemon = self.sb.start_daemon(settings={"mird": section(extra="timeout_client=3\n")})
        self.p = start_agent(self.sb, "tolva_mird", PORT)
        self.addCleanup(stop, self.p)
        self.assertEqual(self.sb.call(get, PORT, "/big.nup")[0], 200)
        self.base = peak_kib(self.p.pid)

    def curl(self, *args, timeout=60):
        r = self.sb.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download}"] + list(args),
                        timeout=timeout)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def test_pipelined_downloads_wait_for_the_client(self):
        # Twenty 4 MiB answers asked for in one write: only about the output
        # limit is ever queued, the files are sent from the files.
        self.assertEqual(self.sb.call(pipelined, PORT, "/big.nup", 20, timeout=120), (20, 20 * 4 * 1024 * 1024))
        self.assertLess(peak_kib(self.p.pid) - self.base, 40 * 1024)

    def test_bodies_nothing_reads_are_dropped_as_they_come(self):
        self.sb.write(STATE + "/body.bin", b"b" * (6 * 1024 * 1024))
        url = "http://127.0.0.1:%d/big.nup" % PORT
        clients = [self.sb.spawn(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                                  "-H", "Expect:", "--data-binary", "@" + STATE + "/body.bin", url])
                   for _ in range(20)]
        for c in clients:
            out, err = c.communicate(timeout=120)
            self.assertEqual((c.returncode, out.decode()), (0, "200 4194304"), err)
        self.assertLess(peak_kib(self.p.pid) - self.base, 40 * 1024)

    def test_error_answers_arrive_before_the_connection_closes(self):
        self.sb.write(STATE + "/huge.bin", b"h" * (17 * 1024 * 1024))
        self.sb.write(STATE + "/large.bin", b"l" * (2 * 1024 * 1024))
        url = "http://127.0.0.1:%d/big.nup" % PORT
        cases = [
            (["-H", "Expect:", "--data-binary", "@" + STATE + "/huge.bin"], "413"),  # beyond the body bound
            (["-H", "X-Long: " + "a" * 70000], "400"),  # beyond the head bound, more of it unread
            (["--data-binary", "@" + STATE + "/large.bin"], "417"),  # curl's own Expect, body unsent
        ]
        for args, status in cases:
            rc, out, err = self.curl(*(args + [url]))
            self.assertEqual((rc, out.split()[0]), (0, status), (args[:2], err))
        self.assertEqual(self.sb.call(get, PORT, "/update.ver")[0], 200)

    def test_slow_clients_hold_no_connection_beyond_the_head_bound(self):
        # timeout_client 3: a head must be complete 3 seconds after its first
        # byte, however slowly its bytes come.
        stop_file = STATE + "/slow.stop"
        few = self.sb.start_call(slowclients.hold, PORT, 5, 0, stop_file, seconds=4.5)
        stats = few.result(30)
        self.assertGreaterEqual(stats["closed"], 5, stats)
        self.assertLess(stats["longest"], 4.5, stats)
        # Twice as many as there are connection slots: an honest client is
        # still answered within the head bound and 2 seconds.
        many = self.sb.start_call(slowclients.hold, PORT, 200, 0, stop_file, seconds=60)
        self.sb.wait_syslog(r"All connections in use", 20)
        started = time.monotonic()
        rc, out, err = self.curl("--max-time", "5", "http://127.0.0.1:%d/update.ver" % PORT, timeout=30)
        self.assertEqual((rc, out), (0, "200 %d" % len(FILES[MIRROR + "/update.ver"])), err)
        self.assertLess(time.monotonic() - started, 5)
        # SIGTERM ends it at once, also with every slot taken.
        started = time.monotonic()
        self.p.signal(signal.SIGTERM)
        self.assertEqual(self.p.wait(5), 0, agent_output(self.sb, "tolva_mird"))
        self.assertLess(time.monotonic() - started, 5)
        self.sb.write(stop_file, "")
        self.assertLess(many.result(30)["longest"], 5)


if __name__ == "__main__":
    unittest.main()
