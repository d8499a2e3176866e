"""tolva_icap with the stand-in daemon, spoken to by an ICAP client inside
the sandbox: OPTIONS with the ISTag, clean and infected REQMOD and RESPMOD
bodies (204, the body unchanged, the block page), pipelined and refused
requests, the daemon unreachable, and the start-up refusals."""

import unittest

from icap_agent import EICAR, OPTIONS, IcapSandbox, _long_transfer, reqmod, respmod, settings_text
from sandbox import wait_for


class Answers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = IcapSandbox()
        try:
            cls.box.start_agent()
        except BaseException:
            cls.box.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.box.close()

    def test_options_announce_the_service_and_the_istag(self):
        answers, closed = self.box.icap(OPTIONS)
        status, headers, http, body, _ = answers[0]
        self.assertEqual(status, "ICAP/1.0 200 OK")
        self.assertEqual(headers["service"], "Vemora Shield")
        self.assertEqual(headers["service-id"], "tolva_icap")
        self.assertEqual(headers["istag"], '"4-5-11-1"')
        self.assertEqual(headers["methods"], "REQMOD,RESPMOD")
        # One process of two workers of 1024 / (2 * 20) slots.
        self.assertEqual(headers["max-connections"], "50")
        # Previews for files (small ones come whole in one), none for the
        # rest, a stream among them.
        self.assertEqual((headers["preview"], headers["transfer-complete"]), ("16384", "*"))
        self.assertIn("bin", [t.strip() for t in headers["transfer-preview"].split(",")])
        self.assertFalse(closed, self.box.dump())

    def test_clean_body_passes(self):
        body = bytes(range(256)) * 40
        for allow204 in (True, False):
            with self.subTest(allow204=allow204):
                answers, _ = self.box.icap(respmod(body, allow204=allow204))
                status, headers, http, out, _ = answers[0]
                if allow204:
                    self.assertEqual(status, "ICAP/1.0 204 Not modified", self.box.dump())
                    self.assertEqual(headers["encapsulated"], "null-body=0")
                else:
                    self.assertEqual(status, "ICAP/1.0 200 OK", self.box.dump())
                    self.assertTrue(http.startswith(b"HTTP/1.1 200 OK\r\n"))
                    self.assertNotIn(b"Content-Length", http)
                    self.assertEqual(out, body)
        hop = self.box.hops()[-1]
        self.assertEqual(hop["items"]["client"], "icap")
        self.assertEqual(hop["items"]["display"], "http://origin.test/file")
        self.assertIsNone(hop["items"]["path"])
        self.assertEqual(hop["fields"]["flags"], 0)
        self.assertEqual(hop["fds"], 1)

    def test_eicar_is_replaced_by_the_block_page(self):
        for name, request in (("respmod", respmod(b"head " + EICAR + b" tail", url="http://origin.test/e1")),
                              ("reqmod", reqmod(EICAR, url="http://origin.test/e2"))):
            with self.subTest(name):
                answers, closed = self.box.icap(request)
                status, headers, http, out, _ = answers[0]
                self.assertEqual(status, "ICAP/1.0 200 OK", self.box.dump())
                self.assertEqual(headers["connection"], "close")
                self.assertTrue(http.startswith(b"HTTP/1.1 403 Blocked\r\n"), http)
                self.assertIn(b"Content-Length: %d\r\n" % len(out), http)
                self.assertTrue(out.startswith(b"<html>INFECTED name = "), out)
                self.assertIn(b'virus="EICAR-Test-File"', out)
        self.box.sb.wait_syslog(r'method="RESPMOD", object="http://origin\.test/e1".*action="rejected"', 10)

    def test_pipelined_requests_are_answered_in_order(self):
        answers, closed = self.box.icap(OPTIONS + respmod(b"clean", allow204=True) + OPTIONS, answers=3)
        self.assertEqual([a[0] for a in answers],
                         ["ICAP/1.0 200 OK", "ICAP/1.0 204 Not modified", "ICAP/1.0 200 OK"], self.box.dump())
        self.assertIn("service", answers[2][1])
        self.assertFalse(closed)

    def test_a_preview_is_continued_and_the_whole_body_scanned(self):
        # The preview's end gets 100 Continue, never a verdict on the part.
        for rest, verdict, end in ((b" and the rest of it", b"ICAP/1.0 204", b"null-body=0\r\n\r\n"),
                                   (b" " + EICAR, b"HTTP/1.1 403 Blocked", b"\r\n0\r\n\r\n")):
            with self.subTest(verdict=verdict):
                whole = respmod(b"clea" + rest, allow204=True, extra=b"Preview: 4\r\n")
                start = whole.index(b"HTTP/1.1 200 OK")
                http_end = whole.index(b"\r\n\r\n", start) + 4
                first = whole[:http_end] + b"4\r\nclea\r\n0\r\n\r\n"
                rest_chunks = b"%x\r\n" % len(rest) + rest + b"\r\n0\r\n\r\n"
                got, _ = self.box.sb.call(_long_transfer, first, rest_chunks, b"\r\n\r\n", end, timeout=20)
                self.assertTrue(got.startswith(b"ICAP/1.0 100 Continue\r\n\r\n"), got)
                self.assertIn(verdict, got, self.box.dump())
                self.assertEqual(self.box.hops()[-1]["extra"]["fd"]["size"], len(rest) + 4)

    def test_refused_request_closes_the_connection(self):
        answers, closed = self.box.icap(OPTIONS.replace(b"ICAP/1.0", b"ICAP/1.1", 1), await_close=True)
        self.assertEqual(answers[0][0], "ICAP/1.0 505 ICAP version not supported")
        self.assertEqual(answers[0][1]["istag"], '"4-5-11-1"')
        self.assertTrue(closed)


class DebugLines(unittest.TestCase):
    def test_credentials_stay_out_of_debug_lines(self):
        box = IcapSandbox({"syslog_class": '"error:warning:debug_comm"'})
        self.addCleanup(box.close)
        box.start_agent()
        hdr = (b"GET http://user:hunter2@origin.test/x HTTP/1.1\r\nHost: origin.test\r\n"
               b"Authorization: Basic c2VjcmV0\r\nProxy-Authorization: Basic cHJveHk=\r\n\r\n")
        request = (b"REQMOD icap://127.0.0.1:1344/av_scan ICAP/1.0\r\nEncapsulated: req-hdr=0, null-body=%d\r\n\r\n"
                   % len(hdr) + hdr)
        answers, _ = box.icap(request)
        # The answer for the proxy carries the header as it came.
        self.assertIn(b"Authorization: Basic c2VjcmV0\r\n", answers[0][2])
        box.sb.wait_syslog(r"fd\[\d+\] \[\d+\]\[ICAP/1.0 200 OK", 10)
        lines = "\n".join(l["raw"] for l in box.sb.syslog())
        self.assertIn("phase[3]", lines)
        for secret in ("hunter2", "c2VjcmV0", "cHJveHk="):
            self.assertNotIn(secret, lines)


def _children(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return f.read().split()


class Processes(unittest.TestCase):
    def test_supervisor_forks_children_and_stops_on_sigterm(self):
        box = IcapSandbox({"num_proc": "2"})
        self.addCleanup(box.close)
        agent = box.start_agent()
        wait_for(lambda: len(_children(agent.pid)) == 2, 10, "two children")
        agent.signal(15)
        self.assertEqual(agent.wait(10), 0, box.dump())

    def test_foreground_worker_serves_without_children(self):
        box = IcapSandbox()
        self.addCleanup(box.close)
        agent = box.start_agent(env={"TOLVA_ICAP_RUN2": "1"})
        answers, _ = box.icap(OPTIONS)
        self.assertEqual(answers[0][0], "ICAP/1.0 200 OK")
        answers, _ = box.icap(respmod(EICAR))
        self.assertTrue(answers[0][2].startswith(b"HTTP/1.1 403 Blocked"), box.dump())
        self.assertEqual(_children(agent.pid), [])


class Failures(unittest.TestCase):
    def test_daemon_unreachable_gives_the_not_scanned_page(self):
        box = IcapSandbox()
        self.addCleanup(box.close)
        box.start_agent()
        box.sb.daemon.stop()
        answers, _ = box.icap(respmod(b"clean", allow204=True))
        status, _, http, body, _ = answers[0]
        self.assertEqual(status, "ICAP/1.0 200 OK", box.dump())
        self.assertTrue(http.startswith(b"HTTP/1.1 403"), http)
        self.assertIn(b"NOT SCANNED", body)
        # OPTIONS needs no daemon.
        answers, _ = box.icap(OPTIONS)
        self.assertEqual(answers[0][0], "ICAP/1.0 200 OK")

    def test_not_scanned_page_names_its_cause(self):
        # The page says why no verdict came, as the error log line does.
        box = IcapSandbox({"timeout_scan": "1"})
        self.addCleanup(box.close)
        box.start_agent()
        cases = (
            ({"never": "1"}, b"Cannot scan: not scanned (timeout)"),
            ({"close": "1"}, b"Cannot scan: Daemon closed connection"),
            ({"error": "scanner <b>busy</b>"}, b"Cannot scan: scanner &lt;b&gt;busy&lt;/b&gt;"),
            ({"short_hop": "1"}, b"Invalid response: code 5, 47 bytes"),
            ({"huge_answer": "1"}, b"Cannot scan: Invalid response: Length word"),
            ({}, None),
        )
        for i, (control, cause) in enumerate(cases):
            with self.subTest(control=control):
                box.sb.daemon.set_control(control)
                answers, _ = box.icap(respmod(b"clean", url="http://origin.test/c%d" % i, allow204=True))
                if cause is None:
                    self.assertEqual(answers[0][0], "ICAP/1.0 204 Not modified", box.dump())
                    continue
                status, _, http, body, _ = answers[0]
                self.assertTrue(http.startswith(b"HTTP/1.1 403"), box.dump())
                self.assertIn(b"<html>NOT SCANNED " + cause, body)
        box.sb.daemon.stop()
        answers, _ = box.icap(respmod(b"clean", allow204=True))
        self.assertIn(b"<html>NOT SCANNED Cannot scan: Cannot connect to the daemon", answers[0][3], box.dump())

    def test_start_up_refusals(self):
        box = IcapSandbox()
        self.addCleanup(box.close)
        box.sb.daemon.set_control({"gset_words": "0,0,0,0,0"})
        r = box.run_agent()
        self.assertEqual(r.returncode, 69, r.stderr)
        self.assertEqual(r.stderr, b"")
        box.sb.daemon.set_control({"gset_words": "1,0,0,0,0"})
        box.sb.daemon.write_settings("icap", settings_text({"num_thrd": "52"}))
        r = box.run_agent()
        self.assertEqual(r.returncode, 64)
        self.assertIn(b"Invalid value of parameter num_thrd", r.stderr)
        box.sb.daemon.stop()
        r = box.run_agent()
        self.assertEqual(r.returncode, 69)


if __name__ == "__main__":
    unittest.main()
