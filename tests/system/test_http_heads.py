"""Heads through tolva_http go on as the agent parsed them, so that no
receiver reads a head otherwise than the agent did: a header line with a bare
CR is refused both ways (python requests and werkzeug took the
Transfer-Encoding behind it and decoded chunks around the EICAR test file),
an origin's answer whose first line is no status line gets 502 (curl and wget
took an HTTP/0.9 answer's bytes as the object), bytes an origin sends after a
bodiless answer end the connection instead of passing as the next answer,
a framing name written with '_' (which werkzeug reads as the real one) is
dropped both ways, an absolute-form request reaches nginx and apache2 with
its target's authority as Host (the site the whitelist and the blocked-URL
cache judged),
and an upload that expects 100 Continue gets it from the proxy at once."""

import hashlib
import os
import time
import unittest

from apache_origin import APACHE_PORT, apache_conf, apache_requests, start_apache
from coded_origin import chunked
from http_agent import EICAR, PROXY_PORT, AgentCase, _can_connect, serve_raw
from sandbox import ETC, installed, needs_peers, wait_for
from test_http_nginx import ND, NGINX_PORT, nginx_conf

PROXY = "http://127.0.0.1:%d" % PROXY_PORT
ORIGIN = "http://127.0.0.1:8080"
WSGI_PORT = 8090
RAW_PORT = 8091
# Two sites on one nginx: the one an absolute-form target names, and the
# one a Host field may name beside it.
NGINX_SITES = nginx_conf("""    server {
        listen 127.0.0.1:%(port)d default_server;
        server_name 127.0.0.1;
        root %(d)s/site;
    }
    server {
        listen 127.0.0.1:%(port)d;
        server_name evil.test;
        root %(d)s/evil;
    }
""", log_format="$host $request_uri")
# The same two sites on apache2.
APACHE_SITES = apache_conf("""<VirtualHost 127.0.0.1:%(port)d>
    ServerName 127.0.0.1
    DocumentRoot %(d)s/site
</VirtualHost>
<VirtualHost 127.0.0.1:%(port)d>
    ServerName evil.test
    DocumentRoot %(d)s/evil
</VirtualHost>
""")
README = b"the site's readme\n"
# python requests, the client of every program on http.client.
REQUESTS = """import sys, requests
try:
    r = requests.get(sys.argv[1], proxies={"http": "%s"}, timeout=10)
    sys.stdout.buffer.write(b"%%d\\n" %% r.status_code + r.content)
except requests.RequestException as e:
    sys.stdout.buffer.write(b"error\\n" + str(e).encode())
""" % PROXY


# The EICAR test file in chunks of 8 bytes: clean to a scan of the bytes,
# the file itself to whoever decodes the chunks.
FRAMED = chunked(EICAR, 8)


def sha_line(data):
    return "sha256 %s %d" % (hashlib.sha256(data).hexdigest(), len(data))


@needs_peers(nginx=installed("nginx"), apache2=installed("apache2"))
class Heads(AgentCase):
    settings = {"num_thrd": "1", "cache_url_blocked_size": "10", "cache_url_blocked_eltime": "5"}
    origin_script = "wsgi_origin.py"
    origin_ports = (WSGI_PORT,)

    @classmethod
    def prepare(cls):
        cls.box.start_origin(8080)
        sb = cls.box.sb
        for sub in ("site/docs", "evil/docs", "body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(sb.path("%s/%s" % (ND, sub)), exist_ok=True)
        sb.write(ND + "/site/docs/readme.txt", README)
        sb.write(ND + "/evil/docs/readme.txt", EICAR)
        sb.write(ND + "/nginx.conf", NGINX_SITES)
        cls.box.start_peer(["/usr/sbin/nginx", "-c", ND + "/nginx.conf", "-p", ND], NGINX_PORT, "nginx")
        start_apache(cls.box, {"site/docs/readme.txt": README, "evil/docs/readme.txt": EICAR}, APACHE_SITES)

    def scripted(self, answers):
        """The scripted origin on RAW_PORT, serving the answers in turn."""
        call = self.box.sb.start_call(serve_raw, RAW_PORT, [b""] + list(answers))
        wait_for(lambda: self.box.sb.call(_can_connect, "127.0.0.1", RAW_PORT), 10, "the scripted origin")
        return call

    def requests_get(self, url):
        """(status or "error", content) as python requests gets them."""
        r = self.box.sb.run(["python3", "-c", REQUESTS, url], timeout=30)
        status, _, content = r.stdout.partition(b"\n")
        return status.decode(), content

    def test_bare_cr_in_a_header_line_is_refused_both_ways(self):
        # Upwards, to werkzeug: the CR would hide the Transfer-Encoding from
        # the proxy, which frames by the length and scans the chunk-framed
        # bytes; werkzeug takes the line after the CR and decodes the chunks.
        for line, refused in ((b"X: y\rTransfer-Encoding: chunked\r\n", True), (b"X: y\r\n", False)):
            with self.subTest(request=line):
                out = self.box.exchange(b"POST http://127.0.0.1:%d/up HTTP/1.1\r\nHost: x\r\n%sContent-Length: %d\r\n"
                                        b"Connection: close\r\n\r\n%s" % (WSGI_PORT, line, len(FRAMED), FRAMED))
                if refused:
                    self.assertTrue(out.startswith(b"HTTP/1.1 400 Bad Request\r\n"), out[:300])
                else:
                    self.assertTrue(out.startswith(b"HTTP/1.1 200 "), out[:300])
                    self.assertIn(sha_line(FRAMED).encode() + b" te=", out)
        # Downwards, to python requests, which read the file out of the chunks.
        for line, refused in ((b"X: y\rTransfer-Encoding: chunked\r\n", True), (b"X: y\r\n", False)):
            with self.subTest(answer=line):
                server = self.scripted([b"HTTP/1.1 200 OK\r\n%sContent-Length: %d\r\n\r\n%s" % (line, len(FRAMED), FRAMED)])
                status, content = self.requests_get("http://127.0.0.1:%d/file" % RAW_PORT)
                server.result(30)
                if refused:
                    self.assertEqual(status, "502", content[:300])
                else:
                    self.assertEqual((status, content), ("200", FRAMED))
                self.assertNotIn(EICAR, content)

    def test_an_answer_whose_first_line_is_no_status_line_gets_502(self):
        page = b"<html><p>" + EICAR + b"</p></html>\r\n\r\n"
        answers = (
            page,                                            # HTTP/0.9: the object and the close
            EICAR,                                           # not even a line
            b"HTTP/2 200 OK\r\nContent-Length: 68\r\n\r\n" + EICAR,
            b"HTTP/1.1 2000 OK\r\nContent-Length: 68\r\n\r\n" + EICAR,
            b"ICY 200 OK\r\n\r\n" + EICAR,
            b"HTTP/1.1 OK\r\n\r\n" + EICAR,
        )
        clients = (
            ("curl", lambda url: self.box.curl(url, "--http0.9", "--max-time", "5")[:2]),
            ("wget", self.wget),
        )
        for answer in answers:
            for name, get in clients:
                with self.subTest(answer=answer[:20], client=name):
                    server = self.scripted([answer])
                    code, body = get("http://127.0.0.1:%d/page" % RAW_PORT)
                    server.result(30)
                    # The proxy's page, or the close with nothing, never the bytes.
                    self.assertIn(code, (502, 0), body[:300])
                    self.assertNotIn(EICAR, body)
        with self.subTest(answer="control"):
            server = self.scripted([b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"])
            self.assertEqual(self.wget("http://127.0.0.1:%d/page" % RAW_PORT), (200, b"hello"))
            server.result(30)

    def wget(self, url):
        """(200 or the 5xx it saw, 0 when none; the file it saved)."""
        out = "/run/sandbox/wget.out"
        if self.box.sb.exists(out):
            os.unlink(self.box.sb.path(out))
        r = self.box.sb.run(["wget", "-S", "--tries=1", "--timeout=5", "-O", out, "-e", "use_proxy=yes", "-e",
                             "http_proxy=" + PROXY, url], timeout=30)
        saved = self.box.sb.read(out) if self.box.sb.exists(out) else b""
        statuses = [int(l.split()[1]) for l in r.stderr.decode(errors="replace").splitlines()
                    if l.strip().startswith("HTTP/")]
        return (statuses[-1] if statuses else 0), saved

    def test_bytes_after_a_bodiless_answer_end_the_connection(self):
        trailing = (EICAR + b"\r\n\r\n", b"HTTP/1.1 200 OK\r\nContent-Length: 68\r\n\r\n" + EICAR)
        firsts = (
            (b"HEAD", b"", b"HTTP/1.1 200 OK\r\nContent-Length: 68\r\n\r\n"),
            (b"GET", b"If-None-Match: \"x\"\r\n", b"HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n"),
            (b"GET", b"", b"HTTP/1.1 204 No Content\r\n\r\n"),
        )
        for method, extra, head in firsts:
            for after in trailing:
                with self.subTest(answer=head[:20], after=after[:20]):
                    server = self.scripted([head + after])
                    out = self.box.exchange(b"%s http://127.0.0.1:%d/f HTTP/1.1\r\nHost: x\r\n%s\r\n"
                                            % (method, RAW_PORT, extra))
                    server.result(30)
                    # The bodiless answer, then the close.
                    self.assertEqual(out, head)
        # A request behind it is answered by what the proxy can judge, never
        # by the bytes unscanned.
        server = self.scripted([firsts[0][2] + trailing[0]])
        out = self.box.exchange(b"HEAD http://127.0.0.1:%d/f HTTP/1.1\r\nHost: x\r\n\r\n"
                                b"GET http://127.0.0.1:%d/g HTTP/1.1\r\nHost: x\r\n\r\n" % (RAW_PORT, RAW_PORT),
                                timeout=5)
        server.result(30)
        self.assertTrue(out.startswith(firsts[0][2]), out)
        self.assertNotIn(EICAR, out)

    def test_framing_names_written_with_an_underscore_are_dropped_both_ways(self):
        # werkzeug folds '_' into '-': the look-alike would frame the upload
        # as chunks and store the file.
        self.box.sb.write("/run/sandbox/up.bin", FRAMED)
        for extra in ((), ("-H", "Transfer_Encoding: chunked"), ("-H", "Content_Length: 5"),
                      ("-H", "Transfer_Encoding: chunked", "-H", "X_Transfer_Encoding: x")):
            with self.subTest(headers=extra):
                code, body, rc, err = self.box.curl("http://127.0.0.1:%d/upload" % WSGI_PORT,
                                                    "--data-binary", "@/run/sandbox/up.bin", *extra)
                self.assertEqual((rc, code), (0, 200), err + self.box.dump())
                self.assertEqual(body.decode(errors="replace"), sha_line(FRAMED) + " te=")
        # An answer's look-alikes do not reach its client either.
        server = self.scripted([b"HTTP/1.1 200 OK\r\nTransfer_Encoding: chunked\r\nContent_Length: 3\r\n"
                                b"X_Other: kept\r\nContent-Length: %d\r\n\r\n%s" % (len(FRAMED), FRAMED)])
        out = self.box.exchange(b"GET http://127.0.0.1:%d/f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                % RAW_PORT)
        server.result(30)
        head, _, body = out.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), out[:300])
        self.assertNotIn(b"Transfer_Encoding", head)
        self.assertNotIn(b"Content_Length", head)
        self.assertIn(b"\r\nX_Other: kept", head)
        self.assertEqual(body, FRAMED)

    def origin_hosts(self, server):
        """The Host of every request the origin server (nginx or apache2)
        served so far."""
        if server == "nginx":
            return [l.split()[0] for l in self.box.sb.read(ND + "/access.log").decode().splitlines()]
        return [host for host, _ in apache_requests(self.box.sb)]

    def test_an_absolute_form_target_names_the_site_judged_and_served(self):
        # Each server's Host as its log shows it: nginx's without the port.
        servers = (("nginx", NGINX_PORT, "127.0.0.1"), ("apache2", APACHE_PORT, "127.0.0.1:%d" % APACHE_PORT))
        for server, port, logged in servers:
            url = b"http://127.0.0.1:%d/docs/readme.txt" % port
            hosts = (b"Host: evil.test\r\n", b"Host: evil.test\r\nHost: evil.test\r\n", b"",
                     b"host: 127.0.0.1:%d\r\n" % port)
            for host in hosts:
                with self.subTest(server=server, host=host):
                    before = len(self.origin_hosts(server))
                    out = self.box.exchange(b"GET %s HTTP/1.1\r\n%sConnection: close\r\n\r\n" % (url, host))
                    self.assertTrue(out.startswith(b"HTTP/1.1 200 OK\r\n") and out.endswith(README), out[:300])
                    self.assertEqual(self.origin_hosts(server)[before:], [logged])
            # The blocked-URL cache holds nothing the other site served.
            code, body, rc, err = self.box.curl(url.decode())
            self.assertEqual((code, body), (200, README), err)
        # Whitelisted, the site's answer passes unscanned: still the site's.
        self.box.sb.write(ETC + "/http/whitelist_url", "".join("127.0.0.1:%d/docs/*\n" % s[1] for s in servers))
        try:
            self.box.restart_agent(self.settings)
            for server, port, _ in servers:
                with self.subTest(server=server, whitelisted=True):
                    out = self.box.exchange(b"GET http://127.0.0.1:%d/docs/readme.txt HTTP/1.1\r\n"
                                            b"Host: evil.test\r\nConnection: close\r\n\r\n" % port)
                    self.assertTrue(out.startswith(b"HTTP/1.1 200 OK\r\n") and out.endswith(README), out[:300])
                    self.assertNotIn(EICAR, out)
        finally:
            self.box.sb.write(ETC + "/http/whitelist_url", "")
            self.box.restart_agent(self.settings)

    def test_an_upload_that_expects_100_continue_gets_it_from_the_proxy(self):
        out = self.box.sb.call(_expecting_upload, b"POST %s/headers HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                                  b"Content-Length: 5\r\nConnection: close\r\n\r\n" % ORIGIN.encode(),
                               b"hello")
        self.assertTrue(out.startswith(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"), out[:300])
        # The origin (which would answer 100 itself) saw no expectation.
        self.assertEqual(out.count(b" 100 Continue"), 1, out)
        self.assertNotIn(b"expect", out.lower().split(b"\r\n\r\n", 2)[2])
        # curl waits for the 100 up to its bound before it sends the body.
        self.box.sb.write("/run/sandbox/up.bin", b"u" * 200000)
        started = time.monotonic()
        code, body, rc, err = self.box.curl("http://127.0.0.1:%d/upload" % WSGI_PORT, "--expect100-timeout", "10",
                                            "-H", "Expect: 100-continue", "--data-binary", "@/run/sandbox/up.bin")
        self.assertEqual((rc, code, body.decode()), (0, 200, sha_line(b"u" * 200000) + " te="), err)
        self.assertLess(time.monotonic() - started, 5)


def _expecting_upload(head, body, bound=10.0):
    """Sends a head that expects 100 Continue, the body once the 100 came
    (within the bound), and reads up to the close: what came, b"" when no
    answer came within the bound."""
    import socket
    s = socket.create_connection(("127.0.0.1", PROXY_PORT), timeout=bound)
    out = b""
    try:
        s.sendall(head)
        while b"\r\n\r\n" not in out:
            piece = s.recv(65536)
            if not piece:
                return out
            out += piece
        if out.startswith(b"HTTP/1.1 100 "):
            s.sendall(body)
        while True:
            piece = s.recv(65536)
            if not piece:
                return out
            out += piece
    except socket.timeout:
        return out
    finally:
        s.close()


if __name__ == "__main__":
    unittest.main()
