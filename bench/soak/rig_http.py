"""The HTTP proxy path: clients in the sandbox fetch objects from nginx
through tolva_http (an explicit proxy on 127.0.0.1:3128), several requests
on each connection. Every request is for an object of its own, written
into nginx's tree just before it is asked for, so that no answer can come
from what another request left behind. A client fetches an object again,
as a user would, when the proxy's answer is its page for an object that
could not be scanned, a 5xx of its own or of the origin, or a connection
lost; the page for an infected object refuses it. A 200 is taken, and its
body is the copy, matched with the object by its digest. The agent bounds
a scan to 20 s (timeout_scan), as the SMTP path does."""

import hashlib
import http.client
import os
import threading

import rigs
import soaklib
from proxytest import can_connect
from sandbox import STATE, wait_for
from sender import Load, net_of

PROXY_PORT = 3128
NGINX_PORT = 8081
ND = STATE + "/nginx"
INFECTED_PAGE = b"SOAK-INFECTED-PAGE"
NOTSCANNED_PAGE = b"SOAK-NOTSCANNED-PAGE"
SECTION = ('num_proc=2\nnum_thrd=4\nlisten_addr="127.0.0.1"\nlisten_port=%d\ntimeout_scan=20\n'
           'timeout_client=60\ntimeout_server=60\n'
           'http_template_infected="<html>%s %%log%%</html>"\nhttp_template_notscanned="<html>%s %%log%%</html>"\n'
           'syslog_facility="daemon"\nsyslog_class="error:warning"\n'
           % (PROXY_PORT, INFECTED_PAGE.decode(), NOTSCANNED_PAGE.decode()))
NGINX_CONF = """daemon off;
master_process off;
error_log %(d)s/error.log warn;
pid %(d)s/nginx.pid;
events { worker_connections 512; }
http {
    access_log off;
    client_body_temp_path %(d)s/body;
    proxy_temp_path %(d)s/proxy;
    fastcgi_temp_path %(d)s/fastcgi;
    uwsgi_temp_path %(d)s/uwsgi;
    scgi_temp_path %(d)s/scgi;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:%(port)d;
        root %(d)s/www;
    }
}
""" % {"d": ND, "port": NGINX_PORT}


def make_object(rnd, n, write):
    """An object of its own, written into nginx's tree by write(name, data):
    a Message whose text is the object's bytes."""
    kind = soaklib.pick_kind(rnd)
    mid = "http-%06d" % n
    size = rnd.randrange(*soaklib.LARGE) if kind == "large" else rnd.choice((300, 2000, 9000, 40000))
    lines = soaklib.body_lines(rnd, size)
    at = rnd.randrange(len(lines) + 1)
    if kind == "infected":
        lines.insert(at, soaklib.EICAR)
    elif kind == "cleaned":
        lines.insert(at, b"before the marker " + soaklib.CLEAN_MARKER + b" after it")
    data = b"\n".join(lines) + b"\n"
    write(mid, data)
    return soaklib.Message(mid, kind, data, hashlib.sha256(data.replace(soaklib.CLEAN_MARKER, b"")).hexdigest())


class Fetcher(Load):
    """HTTP clients of the proxy; every body of a 200 goes into `copies`."""

    def __init__(self, ledger, net, make, **kw):
        super().__init__(ledger, net, make, **kw)
        self.copies = []
        self.copies_lock = threading.Lock()

    def open_session(self):
        conn = http.client.HTTPConnection("127.0.0.1", PROXY_PORT, timeout=self.timeout)
        conn.connect()
        return conn

    def end_session(self, conn, polite):
        conn.close()

    def offer(self, conn, msg):
        url = "http://127.0.0.1:%d/o/%s" % (NGINX_PORT, msg.id)
        try:
            conn.request("GET", url, headers={"Host": "127.0.0.1:%d" % NGINX_PORT})
            r = conn.getresponse()
            body = r.read()
        except (OSError, http.client.HTTPException) as e:
            return soaklib.DEFERRED, "lost: %r" % e, False
        keep = not r.will_close
        if r.status == 200 and INFECTED_PAGE not in body and NOTSCANNED_PAGE not in body:
            with self.copies_lock:
                self.copies.append((msg.id, hashlib.sha256(body).hexdigest(), soaklib.EICAR in body))
            return soaklib.ACCEPTED, "200", keep
        if INFECTED_PAGE in body:
            return soaklib.REFUSED, "%d infected" % r.status, keep
        return soaklib.DEFERRED, "%d %s" % (r.status, body[:200]), keep


class HttpRig(rigs.Rig):
    name = "http"
    title = "tolva_http in front of nginx"
    program = "tolva_http"
    section = SECTION
    listen_port = PROXY_PORT

    def __init__(self, rnd, log):
        super().__init__(rnd, log)
        self.nginx = None
        self.fetcher = None

    def open_peers(self):
        for sub in ("www/o", "body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(self.sb.path(ND + "/" + sub), exist_ok=True)
        self.sb.write(ND + "/nginx.conf", NGINX_CONF)
        out = open(self.sb.path(ND + "/out"), "wb")
        try:
            self.nginx = self.sb.spawn(["nginx", "-c", ND + "/nginx.conf"], stdout=out, stderr=out)
        finally:
            out.close()
        wait_for(lambda: self.nginx.poll() is not None or self.sb.call(can_connect, NGINX_PORT), 20, "nginx")
        if self.nginx.poll() is not None:
            raise RuntimeError("nginx ended: %s" % self.sb.read(ND + "/out").decode(errors="replace"))

    def close_peers(self):
        if self.nginx and self.nginx.poll() is None:
            self.nginx.terminate()
            self.nginx.wait(10)

    def write_object(self, name, data):
        path = self.sb.path("%s/www/o/%s" % (ND, name))
        with open(path + ".new", "wb") as f:
            f.write(data)
        os.chmod(path + ".new", 0o644)
        os.rename(path + ".new", path)

    def make(self, n):
        return make_object(self.rnd, n, self.write_object)

    def sender(self, ledger, sessions):
        self.fetcher = Fetcher(ledger, net_of(self.sb), self.make, sessions=sessions, rnd=self.rnd,
                               per_session=20)
        return self.fetcher

    def settle(self, bound):
        return True

    def copies(self):
        return list(self.fetcher.copies)
