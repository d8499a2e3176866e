"""tolva_wwwi in the sandbox: HTTPS with the key and certificate file that the
program makes on first start through the openssl tool (run without a shell,
owner-only file, no page credentials in its environment), plain HTTP with
"no-ssl", pages run through the stand-in page library with the request
environment (never the client's Authorization), and the start statuses and
signals. Under hostile clients: TLS answers that flow while pipelined input is
buffered, nothing below TLS 1.2, the page library's php.ini never handed
out, and slow or silent connections that never keep an HTTPS client
waiting."""

import base64
import http.client
import os
import signal
import ssl
import time
import unittest

import slowclients
from proxytest import agent_output, can_connect, stop
from sandbox import ETC, OPT, OPT_BIN, STATE, Sandbox, build_dir, wait_for

PORT = 18443
ROOT = OPT + "/lib/wwwi"
CERT = ETC + "/certs/wwwi.pem"
TESTBIN = OPT + "/share/testbin"
PAGES = {
    ROOT + "/index.php": b"index of ${SCRIPT_NAME} via ${SERVER_SOFTWARE}\n",
    ROOT + "/env.php": b"#!env\nuserpass=${USERPASS} session=${SESSION_TIMEOUT} ini=${STANDIN_INI}\n",
    ROOT + "/post.php": b"#!status 201\n#!header X-Page: one\n#!log page says hi\nbody=\n#!body\n"
                        b"#!error page error text\n",
    ROOT + "/style.css": b"body { color: black }\n",
    ETC + "/certs/.keep": b"",
}
# Records how it was started, then runs the real tool with the same input.
WRAPPER = """#!/bin/sh
env > %(s)s/openssl.env
tee %(s)s/openssl.stdin | /usr/bin/openssl "$@"
""" % {"s": STATE}


def section(extra="", port=PORT, username="admin", password="pw:secret", timeout=600):
    text = "listen_addr=\"127.0.0.1\"\nsyslog_facility=\"daemon\"\nsyslog_class=\"error:warning:debug\"\n"
    if port is not None:
        text += "listen_port=%d\n" % port
    if username is not None:
        text += "username=\"%s\"\n" % username
    if password is not None:
        text += "password=\"%s\"\n" % password
    if timeout is not None:
        text += "session_timeout=%d\n" % timeout
    return text + extra


def request(port, path, tls, method="GET", body=None, headers=None):
    """(status, headers dict, body) of one request on a fresh connection."""
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.load_verify_locations(CERT)
        c = http.client.HTTPSConnection("127.0.0.1", port, timeout=20, context=ctx)
    else:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    out = (r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
    c.close()
    return out


def answers(port, tls):
    """True once the server answers a request at all (its socket is open
    long before it serves)."""
    try:
        request(port, "/", tls)
        return True
    except (OSError, http.client.HTTPException):
        return False


class WebInterface(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox(programs=["tolva_wwwi"], files=PAGES).start()
        self.addCleanup(self.sb.close)
        self.daemon = self.sb.start_daemon(settings={"wwwi": section()})

    def start(self, args=(), port=PORT, env=None, tls=True):
        out = open(self.sb.path(STATE + "/tolva_wwwi.out"), "wb")
        try:
            p = self.sb.spawn([OPT_BIN + "/tolva_wwwi"] + list(args), env=env, stdout=out, stderr=out)
        finally:
            out.close()
        self.addCleanup(stop, p)
        wait_for(lambda: p.poll() is not None or self.sb.call(answers, port, tls), 60, "tolva_wwwi serving")
        self.assertIsNone(p.poll(), self.output())
        return p

    def output(self):
        return agent_output(self.sb, "tolva_wwwi")

    def run_wwwi(self, args=(), env=None):
        r = self.sb.run([OPT_BIN + "/tolva_wwwi"] + list(args), env=env, timeout=60)
        return r.returncode, (r.stdout + r.stderr).decode(errors="replace")

    def test_https_with_the_certificate_made_at_first_start(self):
        self.sb.write(TESTBIN + "/openssl", WRAPPER, mode=0o755)
        p = self.start(env={"PATH": TESTBIN + ":/usr/bin:/bin"})
        self.sb.wait_syslog(r"warning.*: Generating SSL key and certificate file " + CERT)
        # One file with key and certificate, for its owner only.
        self.assertEqual(os.stat(self.sb.path(CERT)).st_mode & 0o777, 0o600)
        pem = self.sb.read(CERT)
        self.assertIn(b"PRIVATE KEY-----", pem)
        self.assertIn(b"BEGIN CERTIFICATE-----", pem)
        # The answers came on standard input; the page credentials that main
        # put into the environment stayed out of the tool's.
        hostname = self.sb.run(["hostname"]).stdout.decode().strip()
        self.assertEqual(self.sb.read(STATE + "/openssl.stdin").decode(),
                         ".\n.\n.\ntolva\n.\n%s\n.\n" % hostname)  # listen_addr is a dotted address
        self.assertNotIn("pw:secret", self.sb.read(STATE + "/openssl.env").decode())

        status, headers, body = self.sb.call(request, PORT, "/", True)
        self.assertEqual((status, body), (200, b"index of /index.php via tolva_httpd 1.0.0\n"), self.output())
        self.assertEqual(headers["server"], "tolva_wwwi")
        self.assertEqual(headers["x-page-library"], "stand-in")
        status, headers, body = self.sb.call(request, PORT, "/style.css", True)
        self.assertEqual((status, headers["content-type"], body), (200, "text/css", PAGES[ROOT + "/style.css"]))

        # The pages see the credentials through the process environment, but
        # never what a client sent in its Authorization header.
        basic = "Basic " + base64.b64encode(b"admin:pw:secret").decode()
        status, _, body = self.sb.call(request, PORT, "/env.php?a=1", True,
                                       headers={"Authorization": basic, "X-Probe": "p1"})
        env = body.decode()
        self.assertIn("QUERY_STRING=a=1\n", env)
        self.assertIn("HTTP_X_PROBE= p1\n", env)
        self.assertNotIn("AUTHORIZATION", env)
        self.assertNotIn(base64.b64encode(b"admin:pw:secret").decode(), env)
        self.assertIn("userpass=admin:pw:secret session=600 ini=%s/php.ini\n" % ROOT, env)

        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait(30), 0, self.output())

    def test_plain_http_with_options_and_the_page_library_calls(self):
        other = "/var/opt/pages"  # a root of its own, inside the sandbox
        self.sb.write(other + "/post.php", PAGES[ROOT + "/post.php"])
        self.sb.write(other + "/env.php", PAGES[ROOT + "/env.php"])
        p = self.start(["--no-ssl", "--port=18080", "--root=" + other], port=18080, tls=False)
        self.assertTrue(self.sb.exists(CERT))  # made also without TLS
        status, headers, body = self.sb.call(request, 18080, "/post.php", False, "POST", b"k=v&x=y")
        self.assertEqual((status, headers["x-page"], body), (201, "one", b"body=\nk=v&x=y"), self.output())
        status, _, body = self.sb.call(request, 18080, "/env.php", False)
        self.assertIn(("ini=%s/php.ini" % other).encode(), body)
        self.assertEqual(self.sb.call(request, 18080, "/missing.php", False)[0], 404)
        self.assertEqual(self.sb.call(request, 18080, "/", False)[0], 500)  # no index.php in that root
        out = self.output()
        self.assertRegex(out, r"error\[[0-9a-f]{8}\]: libvemoraphp: page says hi\n")
        self.assertIn("page error text", out)
        p.signal(signal.SIGHUP)
        self.assertEqual(p.wait(30), 0, self.output())
        self.assertFalse(self.sb.call(can_connect, 18080))

    def test_an_existing_certificate_is_used_unchanged(self):
        r = self.sb.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                         "/CN=elsewhere", "-keyout", CERT, "-out", CERT])
        self.assertEqual(r.returncode, 0, r.stderr)
        before = self.sb.read(CERT)
        p = self.start()
        self.assertFalse([l for l in self.sb.syslog() if "Generating SSL key" in l["msg"]])
        self.assertEqual(self.sb.call(request, PORT, "/style.css", True)[0], 200)
        self.assertEqual(self.sb.read(CERT), before)
        p.signal(signal.SIGINT)
        self.assertEqual(p.wait(30), 0, self.output())

    def test_start_failures_and_their_statuses(self):
        fakessl = os.path.join(build_dir(), "fakessl", "missing")
        self.sb.write(TESTBIN + "/openssl", "#!/bin/sh\nexit 3\n", mode=0o755)  # only the certificate case finds it
        cases = [
            (section(port=None), (), None, 64, "Missing parameter listen_port in section wwwi"),
            (section(), ["--port=70000"], None, 64,
             "Invalid value of parameter listen_port in section wwwi: --port=70000 from the command line"),
            (section(timeout=None), (), None, 64, "Missing parameter session_timeout in section wwwi"),
            (section(username=None, password=None), (), None, 64, "Missing parameter username in section wwwi"),
            (section(password=""), (), None, 64, 'Invalid value of parameter password in section wwwi: password = ""'),
            (section(), ["stray"], None, 64, "stray"),
            (section(extra="listen_addr=\"10.254.254.254\"\n"), (), None, 69, "Cannot create socket"),
            (section(), (), {"PATH": TESTBIN + ":/usr/bin:/bin"}, 73,
             "Cannot create SSL key and certificate file " + CERT),
        ]
        for text, args, env, status, message in cases:
            self.daemon.write_settings("wwwi", text)
            rc, out = self.run_wwwi(args, env)
            self.assertEqual(rc, status, (text, args, out))
            self.assertIn(message, out, (text, args))
        self.daemon.write_settings("wwwi", section())
        self.assertEqual(self.sb.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=x",
                                      "-keyout", CERT, "-out", CERT]).returncode, 0)
        rc, out = self.run_wwwi(env={"LD_LIBRARY_PATH": fakessl})  # a TLS library missing an entry point
        self.assertEqual((rc, "Cannot init openssl library" in out), (73, True), out)
        self.sb.write(ROOT + "/php.ini", "standin_init=fail\n")
        rc, out = self.run_wwwi()
        self.assertEqual((rc, "Cannot init tolvaPHP library" in out), (73, True), out)
        self.daemon.set_control({"fault_on": "gset", "error": "no section"})
        self.assertEqual(self.run_wwwi()[0], 69)

    def curl(self, path, *args, timeout=30):
        r = self.sb.run(["curl", "-sS", "-k", "-w", "\n%{http_code}"] + list(args) +
                        ["https://127.0.0.1:%d%s" % (PORT, path)], timeout=timeout)
        body, _, status = r.stdout.rpartition(b"\n")
        return r.returncode, status.decode(), body, r.stderr.decode()

    def test_hostile_and_heavy_clients(self):
        big = os.urandom(3 * 1024 * 1024)
        self.sb.write(ROOT + "/big.bin", big)
        self.sb.write(ROOT + "/php.ini", "secret_setting=on\n")
        # A TLS floor of the program's own: the system's policy below lets
        # TLS 1.0 and 1.1 through.
        self.sb.write(STATE + "/old-tls.cnf", "openssl_conf = c\n[c]\nssl_conf = s\n[s]\nsystem_default = d\n"
                      "[d]\nMinProtocol = TLSv1\nCipherString = DEFAULT:@SECLEVEL=0\n")
        old_tls = {"OPENSSL_CONF": STATE + "/old-tls.cnf"}
        self.assertEqual(self.sb.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=w",
                                      "-keyout", CERT, "-out", CERT]).returncode, 0)
        p = self.start(env=old_tls)

        # A large answer and a pipelined request longer than one TLS record:
        # the answer flows although decrypted input waits behind it.
        pad = "x" * 12000
        requests = ("GET /big.bin HTTP/1.1\r\nHost: w\r\n\r\n"
                    "GET /style.css HTTP/1.1\r\nHost: w\r\nConnection: close\r\nX-Pad: %s\r\n\r\n" % pad)
        r = self.sb.run(["openssl", "s_client", "-quiet", "-ign_eof", "-connect", "127.0.0.1:%d" % PORT],
                        input=requests.encode(), timeout=20)
        self.assertEqual(r.stdout.count(b"HTTP/1.1 200 OK\r\n"), 2, r.stderr[-500:])
        self.assertIn(big, r.stdout)
        self.assertTrue(r.stdout.endswith(PAGES[ROOT + "/style.css"]))

        for version, accepted in (("-tls1", False), ("-tls1_1", False), ("-tls1_2", True), ("-tls1_3", True)):
            r = self.sb.run(["openssl", "s_client", version, "-cipher", "DEFAULT:@SECLEVEL=0", "-connect",
                             "127.0.0.1:%d" % PORT], input=b"", env=old_tls, timeout=20)
            self.assertEqual(r.returncode == 0, accepted, (version, r.stdout[-300:], r.stderr[-300:]))

        for path in ("/php.ini", "/PHP.INI", "/./php.ini", "//php.ini"):
            rc, status, body, err = self.curl(path)
            self.assertEqual((rc, status), (0, "404"), (path, err))
            self.assertNotIn(b"secret_setting", body)

        # Twice as many slow and silent connections as there are slots: an
        # HTTPS client is answered within the head bound (10 s) and 2 s.
        stop_file = STATE + "/slow.stop"
        hostile = self.sb.start_call(slowclients.hold, PORT, 100, 100, stop_file, seconds=60,
                                     payload=slowclients.client_hello())
        self.sb.wait_syslog(r"All connections in use", 30)
        started = time.monotonic()
        rc, status, body, err = self.curl("/style.css", "--max-time", "12")
        self.assertEqual((rc, status, body), (0, "200", PAGES[ROOT + "/style.css"]), err)
        self.assertLess(time.monotonic() - started, 12)
        started = time.monotonic()
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait(5), 0, self.output())
        self.assertLess(time.monotonic() - started, 5)
        self.sb.write(stop_file, "")
        self.assertLess(hostile.result(30)["longest"], 12)


if __name__ == "__main__":
    unittest.main()
