"""tolva_http's FTP-over-HTTP gateway against vsftpd: a directory URI
becomes a listing page (whose heading never shows a password), a file URI
the file (scanned like any response, the EICAR test file blocked), a
refused login the bad-request reply, a session reused only for the same
server, user and password (a second login on one connection starts at the
greeting, and a user named alone takes no earlier login's password), an
ftp:// request pipelined behind an http:// one, and a POST to an ftp:// URI
405."""

import os
import unittest

from http_agent import EICAR, AgentCase, _can_connect, pattern
from sandbox import installed, needs_peers, wait_for

VSFTPD_CONF = """listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=21
background=NO
anonymous_enable=YES
anon_root=/run/ftp
no_anon_password=NO
local_enable=NO
write_enable=NO
pasv_enable=YES
seccomp_sandbox=NO
secure_chroot_dir=/run/vsftpd/empty
xferlog_enable=YES
xferlog_std_format=NO
log_ftp_protocol=YES
vsftpd_log_file=/run/sandbox/vsftpd.log
isolate=NO
isolate_network=NO
"""


@needs_peers(vsftpd=installed("vsftpd"))
class TestFtpGateway(AgentCase):
    origin_ports = (8080,)

    @classmethod
    def prepare(cls):
        sb = cls.box.sb
        sb.write("/run/ftp/a.txt", b"hello over ftp\n")
        sb.write("/run/ftp/big.bin", pattern(200000))
        sb.write("/run/ftp/eicar.com", EICAR)
        sb.write("/run/ftp/sub/inner.txt", b"inner")
        os.makedirs(sb.path("/run/vsftpd/empty"), exist_ok=True)
        sb.write("/run/sandbox/vsftpd.conf", VSFTPD_CONF)
        cls.box.start_peer(["vsftpd", "/run/sandbox/vsftpd.conf"], 21, "vsftpd")

    def test_directory_listing_page(self):
        code, body, rc, err = self.box.curl("ftp://127.0.0.1/", "-D", "/run/sandbox/h")
        self.assertEqual((rc, code), (0, 200), err + self.box.dump())
        head = self.box.sb.read("/run/sandbox/h")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK TOLVA_HTTP\r\n"), head)
        self.assertIn(b"Content-Type: text/html\r\n", head)
        self.assertIn(b"<strong>________ Content of ftp://127.0.0.1/ ________</strong><br>", body)
        self.assertIn(b'<tr><td><a href="/">Parent directory</a></td></tr>', body)
        for name in (b"a.txt", b"big.bin", b"sub"):
            self.assertIn(b'<a href="/' + name, body)
        self.assertTrue(body.endswith(b"<br></td></tr></table><br></body></html>"), body[-80:])

        code, body, rc, err = self.box.curl("ftp://127.0.0.1/sub/")
        self.assertEqual(code, 200, err)
        self.assertIn(b'<a href="/sub/inner.txt', body)

    def vsftpd_log(self):
        return self.box.sb.read("/run/sandbox/vsftpd.log").decode(errors="replace")

    def test_listing_heading_hides_the_password(self):
        code, body, rc, err = self.box.curl("ftp://anonymous:hunter2@127.0.0.1/sub/")
        self.assertEqual((rc, code), (0, 200), err + self.box.dump())
        self.assertIn(b"Content of ftp://anonymous@127.0.0.1/sub/ ________", body)
        self.assertNotIn(b"hunter2", body)

    def test_files_are_scanned_and_delivered(self):
        code, body, rc, err = self.box.curl("ftp://127.0.0.1/big.bin", "-D", "/run/sandbox/h")
        self.assertEqual((rc, code), (0, 200), err + self.box.dump())
        self.assertEqual(body, pattern(200000))
        head = self.box.sb.read("/run/sandbox/h")
        self.assertIn(b"Content-Type: application/octet-stream\r\n", head)
        self.assertIn(b"Content-Length: 200000\r\n", head)
        self.assertTrue(any("ftp://127.0.0.1:21/big.bin" in str(h["items"]) for h in self.box.hops()))
        # A second file on the same connection goes through the logged-in session.
        request = b"GET ftp://127.0.0.1/a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
        out, still_open = self.box.exchange_until(request * 2, b"hello over ftp\n", 2)
        self.assertEqual(out.count(b"HTTP/1.1 200 OK TOLVA_HTTP\r\n"), 2, out)
        self.assertTrue(out.endswith(b"Content-Length: 15\r\nContent-Type: application/octet-stream\r\n\r\n"
                                     b"hello over ftp\n"), out)

        # An HTTP request after it waits until the FTP answer has left.
        out, still_open = self.box.exchange_until(
            request + b"GET http://127.0.0.1:8080/bytes/10 HTTP/1.1\r\nHost: x\r\n\r\n", pattern(10))
        self.assertIn(b"Content-Length: 15\r\nContent-Type: application/octet-stream\r\n\r\nhello over ftp\n"
                      b"HTTP/1.1 200 OK\r\n", out)

        code, body, rc, err = self.box.curl("ftp://127.0.0.1/eicar.com")
        self.assertEqual(code, 403, err)
        self.assertIn(b"INFECTED", body)

    def test_ftp_and_http_requests_share_a_connection(self):
        ftp = b"GET ftp://127.0.0.1/a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
        # "ftp" is vsftpd's second anonymous name: a login of its own.
        ftp_user = b"GET ftp://ftp@127.0.0.1/a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
        http = b"GET http://127.0.0.1:8080/bytes/10 HTTP/1.1\r\nHost: x\r\n\r\n"
        file_answer = b"Content-Type: application/octet-stream\r\n\r\nhello over ftp\n"
        for requests, answers in (
                ((http, ftp), (pattern(10), file_answer)),
                ((ftp, ftp_user), (file_answer, file_answer)),
                ((ftp, http, ftp), (file_answer, pattern(10), file_answer))):
            with self.subTest(requests=requests):
                last = answers[-1]
                out, still_open = self.box.exchange_until(b"".join(requests), last, count=answers.count(last))
                at = 0
                for a in answers:
                    found = out.find(a, at)
                    self.assertGreaterEqual(found, at, out)
                    at = found + len(a)
                self.assertNotIn(b"Bad Request", out)
                self.assertTrue(still_open)

    def test_a_user_named_alone_takes_no_earlier_password(self):
        # vsftpd logs the password of each anonymous login.
        log_before = len(self.vsftpd_log())
        out, still_open = self.box.exchange_until(
            b"GET ftp://anonymous:joes-secret@127.0.0.1/a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
            b"GET ftp://ftp@127.0.0.1/a.txt HTTP/1.1\r\nHost: x\r\n\r\n", b"hello over ftp\n", count=2)
        self.assertEqual(out.count(b"HTTP/1.1 200 OK TOLVA_HTTP\r\n"), 2, out)
        wait_for(lambda: self.vsftpd_log()[log_before:].count("OK LOGIN") == 2, 5, "the two logins")
        logins = [l for l in self.vsftpd_log()[log_before:].splitlines() if "OK LOGIN" in l]
        self.assertIn('anon password "joes-secret"', logins[0])
        self.assertIn('anon password "tolva_http@localhost"', logins[1])

    def test_refused_login_and_methods(self):
        code, body, rc, err = self.box.curl("ftp://someone:secret@127.0.0.1/a.txt")
        self.assertEqual(code, 400, err)
        # After an anonymous request, other credentials on the same client
        # connection get a login of their own (which vsftpd refuses here).
        log_before = len(self.vsftpd_log())
        out, still_open = self.box.exchange_until(
            b"GET ftp://127.0.0.1/a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
            b"GET ftp://someone:secret@127.0.0.1/a.txt HTTP/1.1\r\nHost: x\r\n\r\n", b"Bad request.",
            await_close=True)
        self.assertIn(b"hello over ftp\n", out)
        self.assertIn(b"HTTP/1.1 400 Bad Request\r\n", out)
        self.assertEqual(out.count(b"hello over ftp\n"), 1, out)
        # vsftpd saw a second control connection for the second login.
        wait_for(lambda: self.vsftpd_log()[log_before:].count("CONNECT: Client") == 2, 5, "the second login")
        code, body, rc, err = self.box.curl("ftp://127.0.0.1/a.txt", "-X", "POST", "-d", "x")
        self.assertEqual(code, 405, err)


if __name__ == "__main__":
    unittest.main()
