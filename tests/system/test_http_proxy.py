"""tolva_http between curl and a small origin server, the stand-in daemon
deciding: clean bodies pass byte for byte (with length, chunked, until the
close), the EICAR test file becomes the block page, uploads are scanned,
CONNECT tunnels, the replies the agent writes itself and the rewriting of
request headers."""

import hashlib
import unittest

from http_agent import EICAR, PROXY_PORT, AgentCase, chromium_dom, pattern, serve_raw
from sandbox import installed, needs_peers, wait_for

ORIGIN = "http://127.0.0.1:8080"


class TestTransfers(AgentCase):
    origin_ports = (8080, 8443)

    def test_clean_bodies_pass_byte_for_byte(self):
        for path, n in (("/bytes/", 200000), ("/chunked/", 50001), ("/close/", 30000), ("/bytes/", 1)):
            with self.subTest(path=path):
                code, body, rc, err = self.box.curl(ORIGIN + path + str(n))
                self.assertEqual((rc, code), (0, 200), err + self.box.dump())
                self.assertEqual(body, pattern(n))
        # Every body was scanned through its descriptor, never by path.
        sizes = sorted(h["extra"]["fd"]["size"] for h in self.box.hops() if h["extra"].get("fd"))
        self.assertIn(200000, sizes)
        self.assertIn(50001, sizes)
        for h in self.box.hops():
            self.assertIsNone(h["items"].get("path") if isinstance(h["items"], dict) else None)

    def test_objects_after_a_larger_one_on_a_connection(self):
        # Each object of a kept connection overwrites the spool of the one
        # before: neither the daemon nor the client sees what is left of a
        # larger earlier object past the end of a smaller one.
        sizes = (1000000, 100, 50001, 3)
        argv = ["curl", "-sS", "--max-time", "20", "-x", "http://127.0.0.1:%d" % PROXY_PORT, "-w", "%{num_connects} "]
        for i, n in enumerate(sizes):
            argv += ["-o", "/run/sandbox/obj%d" % i, ORIGIN + "/%s/%d" % ("chunked" if n == 50001 else "bytes", n)]
        r = self.box.sb.run(argv)
        self.assertEqual((r.returncode, r.stdout.decode().split()), (0, ["1", "0", "0", "0"]), r.stderr)
        for i, n in enumerate(sizes):
            self.assertEqual(self.box.sb.read("/run/sandbox/obj%d" % i), pattern(n), n)
        hops = {h["items"]["display"]: h["extra"]["fd"] for h in self.box.hops()
                if isinstance(h["items"], dict) and h["extra"].get("fd")}
        for n in sizes:
            path = "%s/%d" % ("chunked" if n == 50001 else "bytes", n)
            fd = [v for k, v in hops.items() if k.endswith(path)][-1]
            self.assertEqual((fd["size"], fd["sha256"]), (n, hashlib.sha256(pattern(n)).hexdigest()), path)

    def test_large_bodies_of_a_kept_connection_reach_the_spool_whole(self):
        # Bodies past the first read go from the socket to the spool in the
        # kernel: large chunks between chunk lines, a length whose last
        # bytes are the EICAR test file, then a small object behind them.
        paths = ("/chunked/900001/300000", "/eicar/end/3000000", "/bytes/100")
        argv = ["curl", "-sS", "--max-time", "20", "-x", "http://127.0.0.1:%d" % PROXY_PORT, "-w", "%{http_code} "]
        for i, path in enumerate(paths):
            argv += ["-o", "/run/sandbox/obj%d" % i, ORIGIN + path]
        r = self.box.sb.run(argv)
        self.assertEqual((r.returncode, r.stdout.decode().split()), (0, ["200", "403", "200"]), r.stderr)
        self.assertEqual(self.box.sb.read("/run/sandbox/obj0"), pattern(900001))
        self.assertNotIn(EICAR, self.box.sb.read("/run/sandbox/obj1"))
        self.assertEqual(self.box.sb.read("/run/sandbox/obj2"), pattern(100))
        fd = [h["extra"]["fd"] for h in self.box.hops() if "chunked/900001" in str(h["items"])][-1]
        self.assertEqual((fd["size"], fd["sha256"]), (900001, hashlib.sha256(pattern(900001)).hexdigest()))

    def test_deflate_body_is_scanned_with_the_gzip_prefix(self):
        code, body, rc, err = self.box.curl(ORIGIN + "/deflate/5000", "-D", "/run/sandbox/h")
        self.assertEqual((rc, code), (0, 200), err)
        self.assertEqual(body, pattern(5000))  # without the prefix
        self.assertIn(b"Content-Encoding: deflate\r\n", self.box.sb.read("/run/sandbox/h"))
        hop = [h for h in self.box.hops() if "deflate/5000" in str(h["items"])][-1]
        self.assertEqual(hop["extra"]["fd"]["size"], 5016)
        self.assertEqual(hop["fields"]["flags"] & 2, 2)

    def test_eicar_download_is_replaced_by_the_block_page(self):
        code, body, rc, err = self.box.curl(ORIGIN + "/eicar")
        self.assertEqual((rc, code), (0, 403), err)
        self.assertEqual(body, b'<html>INFECTED name = "http://127.0.0.1:8080/eicar", virus="EICAR-Test-File", '
                               b'action="", info=""<br></html>')
        self.assertNotIn(EICAR, body)
        line = self.box.sb.wait_syslog(r"127\.0\.0\.1:8080/eicar")
        self.assertIn("down", line["msg"])

    def test_uploads_are_scanned(self):
        data = pattern(150000)
        self.box.sb.write("/run/sandbox/upload.bin", data)
        code, body, rc, err = self.box.curl(ORIGIN + "/upload", "-H", "Expect:", "--data-binary",
                                            "@/run/sandbox/upload.bin")
        self.assertEqual((rc, code), (0, 200), err + self.box.dump())
        self.assertEqual(body.decode(), "sha256 %s %d" % (hashlib.sha256(data).hexdigest(), len(data)))
        self.assertTrue(any(h["extra"].get("fd", {}).get("size") == 150000 for h in self.box.hops()))

        self.box.sb.write("/run/sandbox/eicar.bin", EICAR)
        code, body, rc, err = self.box.curl(ORIGIN + "/upload", "-H", "Expect:", "--data-binary",
                                            "@/run/sandbox/eicar.bin")
        self.assertEqual(code, 403, err)
        self.assertIn(b"INFECTED", body)
        self.assertNotIn(b"sha256", body)

    def test_connect_tunnels_to_allowed_ports_only(self):
        code, body, rc, err = self.box.curl("http://127.0.0.1:8443/bytes/70000", "-p")
        self.assertEqual((rc, code), (0, 200), err + self.box.dump())
        self.assertEqual(body, pattern(70000))
        # Port 8080 is not in tunnel_ports.
        reply = self.box.exchange(b"CONNECT 127.0.0.1:8080 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 405 Method Not Allowed\r\n"), reply)
        self.assertIn(b"Allow: GET,HEAD,POST,PUT,DELETE,CONNECT\r\n", reply)

    @needs_peers(chromium=installed("chromium"))
    def test_chromium_websockets_pass_as_tunnels_to_the_listed_ports(self):
        # A page's ws:// connection goes through the proxy as a CONNECT to
        # the WebSocket's port: 8443 is in tunnel_ports, 8080 is not.
        dom, err = chromium_dom(self.box, ORIGIN + "/ws.html")
        for line in ("8443 open\n", "8443 echo hello\n", "8080 closed 1006\n"):
            self.assertIn(line, dom, dom + err)
        self.assertNotIn("8080 open", dom)


class TestLocalReplies(AgentCase):
    # With a server time-out a slot whose server has closed ends at its next
    # tick; the HTTP/1.0 keep-alive case needs it off.
    settings = {"timeout_server": None}

    def test_refused_requests(self):
        cases = [
            (b"PATCH http://127.0.0.1:8080/x HTTP/1.1\r\n\r\n", b"HTTP/1.1 405 Method Not Allowed\r\n"),
            (b"get http://127.0.0.1:8080/x HTTP/1.1\r\n\r\n", b"HTTP/1.1 405 Method Not Allowed\r\n"),
            (b"\r\nHost: x\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n"),
            (b"GET http://127.0.0.1:8080/x FTP/1.0\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n"),
            (b"OPTIONS http://127.0.0.1:8080/ HTTP/1.1\r\nMax-Forwards: 0\r\n\r\n",
             b"HTTP/1.1 200 OK TOLVA_HTTP\r\nContent-Length: 0\r\n"),
            (b"GET http://127.0.0.1:%d/ HTTP/1.1\r\n\r\n" % PROXY_PORT, b"HTTP/1.1 403 Forbidden\r\n"),
            (b"GET http://127.0.0.1:9/ HTTP/1.1\r\n\r\n", b"HTTP/1.1 404 Not Found\r\n"),
            # A line beyond 64 KiB (all of it read, so the close is orderly).
            (b"GET http://" + b"a" * 65600, b"HTTP/1.1 400 Bad Request\r\n"),
        ]
        for request, start in cases:
            with self.subTest(request=request[:60]):
                reply = self.box.exchange(request)
                self.assertTrue(reply.startswith(start), reply[:300])
                # The notice replies carry their length and close afterwards.
                head, _, body = reply.partition(b"\r\n\r\n")
                self.assertIn(b"Content-Length: %d\r\n" % len(body), head + b"\r\n")

    def test_request_headers_are_rewritten(self):
        request = (b"GET http://127.0.0.1:8080/headers HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
                   b"Max-Forwards: 5\r\nRange: bytes=0-1\r\nConnection: close, X-Drop\r\nX-Drop: 1\r\n"
                   b"Proxy-Authorization: Basic c2VjcmV0\r\nX-Keep: yes\r\n\r\n")
        reply = self.box.exchange(request)
        head, _, body = reply.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.0 200") or head.startswith(b"HTTP/1.1 200"), reply)
        seen = body.lower()
        self.assertEqual(seen.count(b"max-forwards:"), 1, body)
        self.assertIn(b"max-forwards: 4", seen)
        self.assertNotIn(b"range:", seen)
        self.assertNotIn(b"x-drop", seen)
        self.assertIn(b"x-keep: yes", seen)
        self.assertIn(b"connection: close", seen)

    def test_pipelined_requests_are_answered_in_order(self):
        request = (b"GET http://127.0.0.1:8080/bytes/3000 HTTP/1.1\r\nHost: a\r\n\r\n"
                   b"GET http://127.0.0.1:8080/bytes/5 HTTP/1.1\r\nHost: a\r\n\r\n")
        out, still_open = self.box.exchange_until(request, b"HTTP/1.1 200", 2)
        first = out.find(b"Content-Length: 3000")
        second = out.find(b"Content-Length: 5\r\n")
        self.assertTrue(0 <= first < second, out[:500])
        self.assertTrue(out.endswith(pattern(5)), out[-50:])
        self.assertTrue(still_open)

    def test_http10_keep_alive(self):
        # Without keep-alive an HTTP/1.0 client's connection closes after
        # the response; with it the connection stays open.
        out, still_open = self.box.exchange_until(
            b"GET http://127.0.0.1:8080/bytes/10 HTTP/1.0\r\n\r\n", pattern(10), await_close=True)
        self.assertFalse(still_open, out)
        out, still_open = self.box.exchange_until(
            b"GET http://127.0.0.1:8080/bytes/10 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", pattern(10))
        self.assertTrue(still_open, out)
        self.assertIn(b"Connection: keep-alive\r\n", out)


if __name__ == "__main__":
    unittest.main()


class TestMalformedPeers(AgentCase):
    def test_an_unasked_101_and_a_206_piece_are_refused(self):
        """The proxy strips Upgrade and, with partial transfers off, Range: a
        101 answers nothing it sent (curl takes it for the answer and reads
        on, while what follows would pass here as a response of its own), and
        a 206 piece would be scanned alone (curl -C - appends it to a file)."""
        fake = b"HTTP/1.1 204 No Content\r\nX-A: " + EICAR + b"\r\n\r\n"
        piece = EICAR[34:]
        answers = [
            b"",  # the probe
            b"HTTP/1.1 101 Switching Protocols\r\n\r\n" + fake,
            b"HTTP/1.1 101 Switching Protocols\r\nContent-Length: 300\r\n\r\n" + fake,
            b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 34-%d/%d\r\nContent-Length: %d\r\n\r\n"
            % (len(EICAR) - 1, len(EICAR), len(piece)) + piece,
        ]
        server = self.box.sb.start_call(serve_raw, 9094, answers)
        from http_agent import _can_connect
        wait_for(lambda: self.box.sb.call(_can_connect, "127.0.0.1", 9094), 10, "the raw server")
        for i, answer in enumerate(answers[1:]):
            with self.subTest(answer=answer[:12]):
                code, body, rc, err = self.box.curl("http://127.0.0.1:9094/%d" % i, "--max-time", "5")
                self.assertNotIn(code, (101, 206), (body, err))
                self.assertNotIn(b"EICAR", body)
                self.assertNotIn(piece, body)
        server.result(30)

    def test_malformed_requests_and_responses_never_end_the_process(self):
        answers = [
            b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
            b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort",
            b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc",
            b"no status line at all\r\n\r\n",
            b"HTTP/1.1 200 OK\r\nX: " + b"a" * 70000 + b"\r\n\r\n",
            b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n",
            b"HTTP/1.1 200 OK\r\nContent-Length: -5\r\nConnection: ,,\r\n\r\n",
        ]
        server = self.box.sb.start_call(serve_raw, 9090, answers)
        from http_agent import _can_connect
        wait_for(lambda: self.box.sb.call(_can_connect, "127.0.0.1", 9090), 10, "the raw server")
        answers.pop(0)  # the probe connection above took the first answer
        for i in range(len(answers) + 0):
            self.box.exchange(b"GET http://127.0.0.1:9090/%d HTTP/1.1\r\nHost: x\r\n\r\n" % i, timeout=5)
        server.result(30)
        requests = [
            b"\x00\xff\r\n\r\n",
            b"GET http://127.0.0.1:8080/ HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\nx",
            b"POST http://127.0.0.1:8080/upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nq\r\n",
            b"GET http://user:pw@[::1]:99999/ HTTP/1.1\r\n\r\n",
            b"CONNECT :443 HTTP/1.1\r\n\r\n",
            b"GET http://127.0.0.1:8080/ HTTP/1.1\r\n" + b"X-A: b\r\n" * 40000 + b"\r\n",
        ]
        for request in requests:
            try:
                self.box.exchange(request, timeout=2)
            except ConnectionResetError:
                pass  # refused before the whole request was read
        code, body, rc, err = self.box.curl("http://127.0.0.1:8080/bytes/1000")
        self.assertEqual((code, body), (200, pattern(1000)), err)
        output = self.box.agent_output()
        self.assertNotIn("AddressSanitizer", output)
        self.assertNotIn("runtime error", output)
        self.assertNotIn("did not handle signal", output)
        self.assertNotIn("terminated with return code", output)
