"""tolva_http in front of nginx, read as nginx and curl read the stream:
chunked trailers reach no receiver either way (nginx's trailer in a gzip
answer, a client's trailer in an upload), hostile request framings get 400
and nothing of them reaches nginx or apache2, every answer of a pipeline
goes out in order before the proxy's own reply and the close, the close
follows a Connection: close or HTTP/1.0 answer at once (the last two from
each of nginx and apache2), and a request body trickled after a whole head
loses its slot after timeout_client."""

import os
import socket
import time
import unittest

from apache_origin import APACHE_PORT, apache_conf, apache_requests, start_apache
from http_agent import EICAR, PROXY_PORT, AgentCase, _can_connect
from sandbox import installed, needs_peers, wait_for

NGINX_PORT = 8081
NGINX = "http://127.0.0.1:%d" % NGINX_PORT
RECORDER_PORT = 8082
ND = "/run/sandbox/nginx"
def nginx_conf(servers, log_format=""):
    """nginx's configuration in ND, its temporary files there too, with the
    server blocks given (%(d)s and %(port)d in them name ND and
    NGINX_PORT); with log_format the access log's lines take that form."""
    log = "    log_format test '%s';\n    access_log %%(d)s/access.log test;\n" % log_format if log_format else \
        "    access_log %(d)s/access.log;\n"
    return ("""daemon off;
master_process off;
error_log %(d)s/error.log info;
pid %(d)s/nginx.pid;
events { worker_connections 64; }
http {
""" + log + """    client_body_temp_path %(d)s/body;
    proxy_temp_path %(d)s/proxy;
    fastcgi_temp_path %(d)s/fastcgi;
    uwsgi_temp_path %(d)s/uwsgi;
    scgi_temp_path %(d)s/scgi;
""" + servers + "}\n") % {"d": ND, "port": NGINX_PORT}


NGINX_CONF = nginx_conf("""    server {
        listen 127.0.0.1:%(port)d;
        root %(d)s/www;
        # A gzip answer is chunked; its trailer echoes the client's X-Payload.
        location /trailer/ {
            gzip on;
            gzip_types *;
            gzip_min_length 0;
            add_trailer X-Data $http_x_payload always;
        }
        location = /upload { return 200 "uploaded\\n"; }
    }
""")
PAGE = b"<html>" + b"page " * 400 + b"</html>\n"
# The origin servers of the rows where one matters, serving the same tree.
SERVERS = (("nginx", NGINX_PORT), ("apache2", APACHE_PORT))


def _record_one(port, bound=15.0):
    """An origin that answers the first request that comes (connections
    that send nothing, as a probe's, are let go) once its chunked body has
    ended: every byte it was sent."""
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(4)
    srv.settimeout(bound)
    got = b""
    try:
        while not got:
            conn, _ = srv.accept()
            conn.settimeout(bound)
            while not got.endswith(b"\r\n0\r\n\r\n"):
                piece = conn.recv(65536)
                if not piece:
                    break
                got += piece
            if got:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n")
            conn.close()
    except socket.timeout:
        pass
    finally:
        srv.close()
    return got


def _closes(request, count):
    """Sends the request on `count` connections in a row, each read until
    the proxy closes it: the answers and the seconds it all took."""
    started = time.monotonic()
    answers = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", PROXY_PORT), timeout=10)
        s.sendall(request)
        out = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            out += piece
        s.close()
        answers.append(out)
    return answers, time.monotonic() - started


def _trickle_body(head, first, bound):
    """Sends a whole head and the first body bytes, then one body byte a
    second: the seconds until the proxy closed, or None within the bound."""
    s = socket.create_connection(("127.0.0.1", PROXY_PORT), timeout=bound)
    s.sendall(head + first)
    started = time.monotonic()
    s.settimeout(1.0)
    try:
        while time.monotonic() - started < bound:
            try:
                if s.recv(65536) == b"":
                    return time.monotonic() - started
            except socket.timeout:
                pass
            except ConnectionResetError:
                return time.monotonic() - started
            try:
                s.send(b"x")
            except OSError:
                return time.monotonic() - started
        return None
    finally:
        s.close()


@needs_peers(nginx=installed("nginx"), apache2=installed("apache2"))
class BeforeNginx(AgentCase):
    settings = {"num_thrd": "1", "timeout_client": "3", "cache_url_blocked_size": "10",
                "cache_url_blocked_eltime": "5"}

    @classmethod
    def prepare(cls):
        sb = cls.box.sb
        for sub in ("www/trailer", "body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(sb.path("%s/%s" % (ND, sub)), exist_ok=True)
        sb.write(ND + "/www/page.html", PAGE)
        sb.write(ND + "/www/trailer/page.html", PAGE)
        sb.write(ND + "/nginx.conf", NGINX_CONF)
        cls.box.start_peer(["/usr/sbin/nginx", "-c", ND + "/nginx.conf", "-p", ND], NGINX_PORT, "nginx")
        start_apache(cls.box, conf=apache_conf(root=ND + "/www"))

    def nginx_requests(self):
        return self.box.sb.read(ND + "/access.log").decode(errors="replace").splitlines()

    def served(self):
        """The requests nginx and apache2 have served so far."""
        return self.nginx_requests() + apache_requests(self.box.sb)

    def test_trailers_reach_no_receiver(self):
        payload = "X-Payload: " + EICAR.decode()
        url = NGINX + "/trailer/page.html"
        raw = "/run/sandbox/raw"
        # nginx does send the trailer (to a client without the proxy)...
        r = self.box.sb.run(["curl", "-sS", "--raw", "-o", raw, "-H", "Accept-Encoding: gzip", "-H", payload, url])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"\r\n0\r\nX-Data: " + EICAR + b"\r\n\r\n", self.box.sb.read(raw))
        # ...which the proxy drops: the answer's body alone, chunked.
        code, body, rc, err = self.box.curl(url, "--raw", "-H", "Accept-Encoding: gzip", "-H", payload,
                                            "-D", "/run/sandbox/h")
        self.assertEqual((rc, code), (0, 200), err + self.box.dump())
        self.assertIn(b"Transfer-Encoding: chunked\r\n", self.box.sb.read("/run/sandbox/h"))
        self.assertNotIn(EICAR, body)
        self.assertTrue(body.endswith(b"\r\n0\r\n\r\n"), body[-40:])
        code, body, rc, err = self.box.curl(url, "--compressed", "-H", payload)
        self.assertEqual((code, body), (200, PAGE), err)

        # A client's trailer never reaches the origin either.
        call = self.box.sb.start_call(_record_one, RECORDER_PORT)
        wait_for(lambda: self.box.sb.call(_can_connect, "127.0.0.1", RECORDER_PORT), 10, "the recording origin")
        out = self.box.exchange(b"POST http://127.0.0.1:%d/up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                                b"Trailer: X-Data\r\nConnection: close\r\n\r\n4\r\nabcd\r\n0\r\nX-Data: %s\r\n\r\n"
                                % (RECORDER_PORT, EICAR))
        got = call.result(30)
        self.assertTrue(out.startswith(b"HTTP/1.1 200 OK\r\n"), out)
        self.assertIn(b"\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", got)
        self.assertNotIn(EICAR, got)
        self.assertNotIn(b"X-Data", got)
        self.assertNotIn(b"Trailer:", got)

    def test_hostile_framings_reach_nothing(self):
        before = len(self.served())
        for server, port in SERVERS:
            post = b"POST http://127.0.0.1:%d/upload HTTP/1.1\r\nHost: x\r\n" % port
            te = post + b"Transfer-Encoding: chunked\r\n\r\n"
            cases = [
                te + b"0x44\r\n" + EICAR + b"\r\n0\r\n\r\n",
                te + b"1ffffffffffffffffffff\r\n",
                te + b"4 abcd\r\nabcd\r\n0\r\n\r\n",
                post + b"Content-Length: 4\r\nContent-Length: 68\r\n\r\nabcd" + EICAR,
                post + b"Transfer-Encoding:\r\n chunked\r\nContent-Length: 4\r\n\r\n44\r\n" + EICAR + b"\r\n0\r\n\r\n",
                post + b"Transfer-Encoding : chunked\r\nContent-Length: 4\r\n\r\nabcd",
            ]
            for request in cases:
                with self.subTest(server=server, request=request[:120]):
                    out, still_open = self.box.exchange_until(request, b"Bad request.", await_close=True)
                    self.assertTrue(out.startswith(b"HTTP/1.1 400 Bad Request\r\n"), out[:200])
                    self.assertFalse(still_open)
        self.assertEqual(self.served()[before:], [])
        self.assertFalse([h for h in self.box.hops() if "upload" in str(h["items"])])

    def test_pipelined_local_replies_follow_the_answers(self):
        # An event stream cut off at its infected event puts its URL in the
        # blocked-URL cache: the next request for it is answered from there.
        blocked = b"http://127.0.0.1:8080/events/3/10/50/eicar2"
        out, _ = self.box.exchange_until(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % blocked, b"\r\n\r\n",
                                         await_close=True)
        self.assertNotIn(EICAR, out)
        for server, port in SERVERS:
            origin = b"http://127.0.0.1:%d" % port
            get = b"GET %s/page.html HTTP/1.1\r\nHost: x\r\n\r\n" % origin
            cases = [
                (b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % blocked, b"HTTP/1.1 403 Blocked\r\n"),
                (b"PATCH %s/page.html HTTP/1.1\r\nHost: x\r\n\r\n" % origin, b"HTTP/1.1 405 "),
                (b"CONNECT 127.0.0.1:444 HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 405 "),
                (b"\r\nHost: x\r\n\r\n", b"HTTP/1.1 400 "),
                (b"OPTIONS %s/ HTTP/1.1\r\nMax-Forwards: 0\r\n\r\n" % origin, b"HTTP/1.1 200 OK TOLVA_HTTP\r\n"),
            ]
            for extra, reply in cases:
                with self.subTest(server=server, reply=reply):
                    # Two answers of the server first, then the proxy's own, then the close.
                    out, still_open = self.box.exchange_until(get + get + extra, reply, await_close=True)
                    self.assertFalse(still_open, out[-300:])
                    first = out.find(PAGE)
                    second = out.find(PAGE, first + 1)
                    self.assertTrue(out.startswith(b"HTTP/1.1 200 OK\r\n"), out[:200])
                    self.assertGreater(second, first)
                    self.assertGreater(out.find(reply), second, out[-300:])

    def test_close_follows_the_answer_at_once(self):
        for server, port in SERVERS:
            url = b"http://127.0.0.1:%d/page.html" % port
            for request in (b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % url,
                            b"GET %s HTTP/1.0\r\n\r\n" % url):
                with self.subTest(server=server, request=request):
                    answers, seconds = self.box.sb.call(_closes, request, 10, timeout=60)
                    for a in answers:
                        self.assertTrue(a.startswith(b"HTTP/1.1 200 OK\r\n") and a.endswith(PAGE), a[:200])
                    # Each close used to wait out a round of the loop (a second).
                    self.assertLess(seconds, 5.0)

    def test_trickled_body_loses_its_slot(self):
        head = b"POST %s/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" % NGINX.encode()
        for first in (b"y" * 1000, b""):
            with self.subTest(first=len(first)):
                seconds = self.box.sb.call(_trickle_body, head, first, 20, timeout=40)
                self.assertIsNotNone(seconds, "the proxy kept the trickled body's slot")
                self.assertLess(seconds, 3 + 3)
        # A body that comes at a fair rate is not cut short.
        self.box.sb.write("/run/sandbox/up.bin", b"z" * 300000)
        code, body, rc, err = self.box.curl(NGINX + "/upload", "--data-binary", "@/run/sandbox/up.bin",
                                            "--limit-rate", "100k")
        self.assertEqual((rc, code, body), (0, 200, b"uploaded\n"), err + self.box.dump())


if __name__ == "__main__":
    unittest.main()
