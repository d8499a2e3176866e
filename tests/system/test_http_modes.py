"""tolva_http's modes and limits: a parent proxy, the transparent mode
behind an nftables redirect, a daemon that cannot be reached, the size
limit refusing or passing objects, the URL whitelist; long transfers
are in test_http_long.py."""

import unittest

from http_agent import EICAR, PROXY_PORT, AgentCase, pattern
from sandbox import ETC, require_peers

ORIGIN = "http://127.0.0.1:8080"


class ModesCase(AgentCase):
    """Each test starts the agent with its own settings."""
    origin_ports = (8080, 8081)
    start_agent = False

    def tearDown(self):
        self.box.stop_agent()
        if not self.box.sb.daemon.running():
            self.box.sb.start_daemon(settings={"http": ""})

    def hop_flags(self, url_part):
        return [h["fields"].get("flags") for h in self.box.hops() if url_part in str(h["items"])]


class TestModes(ModesCase):
    def test_parent_proxy_gets_absolute_form(self):
        self.box.restart_agent({"parent_addr": '"127.0.0.1"', "parent_port": "8081"})
        code, body, rc, err = self.box.curl("http://origin.invalid:8080/bytes/5000", "-D", "/run/sandbox/h")
        self.assertEqual((rc, code), (0, 200), err + self.box.dump())
        self.assertEqual(body, pattern(5000))
        self.assertIn(b"X-Absolute-Form: origin.invalid:8080\r\n", self.box.sb.read("/run/sandbox/h"))

    def test_chain_through_a_second_agent_as_parent(self):
        # The parent: a second agent on port 3200, started with its own settings.
        from http_agent import AGENT, settings_text, _can_connect
        from sandbox import wait_for
        self.box.start_origin(8443)
        self.box.sb.daemon.write_settings("http", settings_text({"listen_port": "3200"}))
        out = open(self.box.sb.path("/run/sandbox/parent.out"), "wb")
        parent = self.box.sb.spawn([AGENT], stdout=out, stderr=out)
        out.close()
        try:
            wait_for(lambda: self.box.sb.call(_can_connect, "127.0.0.1", 3200), 15, "the parent agent")
            self.box.restart_agent({"parent_addr": '"127.0.0.1"', "parent_port": "3200"})
            code, body, rc, err = self.box.curl(ORIGIN + "/chunked/30000")
            self.assertEqual((rc, code, body), (0, 200, pattern(30000)), err + self.box.dump())
            code, body, rc, err = self.box.curl(ORIGIN + "/eicar")
            self.assertEqual(code, 403, err)
            code, body, rc, err = self.box.curl("http://127.0.0.1:8443/bytes/40000", "-p")
            self.assertEqual((rc, code, body), (0, 200, pattern(40000)), err + self.box.dump())
            # A tunnel that the parent refuses ends after its answer.
            reply = self.box.exchange(b"CONNECT 127.0.0.1:443 HTTP/1.1\r\n\r\n")
            self.assertTrue(reply.startswith(b"HTTP/1.1 404 Not Found\r\n"), reply[:200])
        finally:
            parent.signal(15)
            parent.wait(10)

    def test_transparent_mode_behind_a_redirect(self):
        host = self.box.sb.add_host("client")
        rules = ("add table ip nat\n"
                 "add chain ip nat pre { type nat hook prerouting priority -100; }\n"
                 "add rule ip nat pre iifname \"%s\" tcp dport 80 redirect to :%d\n" % (host["ifname"], PROXY_PORT))
        r = self.box.sb.run(["nft", "-f", "-"], input=rules.encode())
        require_peers(nftables=r.returncode == 0)
        self.box.start_origin(80, host_ip="0.0.0.0")
        self.box.restart_agent({"listen_addr": '"0.0.0.0"'})
        url = "http://%s/bytes/20000" % host["local"]
        code, body, rc, err = self.box.curl(url, proxy=None, host="client")
        self.assertEqual((rc, code), (0, 200), err + self.box.dump())
        self.assertEqual(body, pattern(20000))
        code, body, rc, err = self.box.curl("http://%s/eicar" % host["local"], proxy=None, host="client")
        self.assertEqual(code, 403, err)
        self.assertIn(b"INFECTED", body)
        # The scanned object is named by the original destination.
        self.assertTrue(any("http://%s:80/bytes/20000" % host["local"] in str(h["items"]) for h in self.box.hops()))

    def test_unreachable_daemon_gives_the_not_scanned_page(self):
        self.box.restart_agent()
        self.box.sb.daemon.stop()
        code, body, rc, err = self.box.curl(ORIGIN + "/bytes/100")
        # An answer, never an empty reply; and no verdict is invented. The
        # page says why.
        self.assertEqual(rc, 0, err)
        self.assertIn(b"NOT SCANNED Cannot scan: Cannot connect to the daemon", body)
        self.assertNotIn(pattern(100), body)
        self.box.sb.start_daemon(settings={"http": ""})
        code, body, rc, err = self.box.curl(ORIGIN + "/bytes/100")
        self.assertEqual((code, body), (200, pattern(100)), err)
        # A daemon that comes back under another socket name is found at
        # once, although the agent had kept the name it used last.
        self.box.sb.daemon.stop()
        self.box.sb.start_daemon(settings={"http": ""}, socket="/var/opt/vemora/tolva/lib/other.sock")
        code, body, rc, err = self.box.curl(ORIGIN + "/bytes/200")
        self.assertEqual((code, body), (200, pattern(200)), err + self.box.dump())
        self.assertIn("bytes/200", str(self.box.hops()[-1]["items"]))

    def test_size_limit_refuses_or_passes_unscanned(self):
        self.box.restart_agent({"scan_obj_max_size": "1000"})
        code, body, rc, err = self.box.curl(ORIGIN + "/bytes/2000")
        self.assertEqual(code, 403, err)
        self.assertEqual(body, b"<html>NOT SCANNED EXCEEDED OBJECT SIZE LIMIT: 127.0.0.1:8080/bytes/2000</html>")
        code, body, rc, err = self.box.curl(ORIGIN + "/bytes/900")
        self.assertEqual((code, body), (200, pattern(900)), err)

        self.box.restart_agent({"scan_obj_max_size": "1000", "scan_obj_max_size_accepted": "yes"})
        before = len(self.box.hops())
        for path, n in (("/bytes/", 300000), ("/chunked/", 120000)):
            code, body, rc, err = self.box.curl(ORIGIN + path + str(n))
            self.assertEqual((rc, code), (0, 200), err + self.box.dump())
            self.assertEqual(body, pattern(n))
        self.assertEqual(len(self.box.hops()), before)  # never scanned
        line = self.box.sb.wait_syslog(r'bytes/300000".*status="exceeded scan_obj_max_size", action="accepted"')
        self.assertIn('direction="down"', line["msg"])

    def test_idle_clients_time_out_but_tunnels_do_not(self):
        self.box.start_origin(8443)
        self.box.restart_agent({"timeout_client": "1", "timeout_server": "1"})

        def idle_and_tunnel():
            import socket, time
            with socket.create_connection(("127.0.0.1", PROXY_PORT), timeout=10) as idle, \
                    socket.create_connection(("127.0.0.1", PROXY_PORT), timeout=10) as tunnel:
                return exchange(idle, tunnel)

        def exchange(idle, tunnel):
            import time
            tunnel.sendall(b"CONNECT 127.0.0.1:8443 HTTP/1.1\r\n\r\n")
            answer = tunnel.recv(4096)
            start = time.monotonic()
            closed = idle.recv(1) == b""
            waited = time.monotonic() - start
            tunnel.sendall(b"GET /bytes/10 HTTP/1.1\r\nHost: x\r\n\r\n")
            data = b""
            while not data.endswith(bytes(range(10))):
                piece = tunnel.recv(4096)
                if not piece:
                    break
                data += piece
            return answer, closed, waited, data

        answer, closed, waited, data = self.box.sb.call(idle_and_tunnel, timeout=20)
        self.assertEqual(answer, b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.assertTrue(closed)
        self.assertGreater(waited, 0.5)
        self.assertTrue(data.endswith(pattern(10)), data)

    def test_whitelisted_urls_pass_unscanned(self):
        self.box.sb.write(ETC + "/http/whitelist_url", "127.0.0.1:8080/eic*\n")
        try:
            self.box.restart_agent()
            code, body, rc, err = self.box.curl(ORIGIN + "/eicar")
            self.assertEqual((code, body), (200, EICAR), err)
            code, body, rc, err = self.box.curl(ORIGIN + "/chunked/3000")
            self.assertEqual((code, body), (200, pattern(3000)), err)
        finally:
            self.box.sb.write(ETC + "/http/whitelist_url", "")


if __name__ == "__main__":
    unittest.main()
