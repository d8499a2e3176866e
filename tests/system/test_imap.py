"""tolva_imap between real clients and a scripted IMAP server, with the
stand-in daemon deciding the verdicts: whole messages, message texts and
body parts are scanned (a refused one becomes a notice, one that could not
be judged is left out and its command fails), a body part reaches the
client alone after being scanned behind its MIME header, headers pass
unchanged, partial fetches are refused by the agent, client literals pass
unexamined, and LOGIN credentials stay out of the debug lines. With dovecot
in a server host and imaplib and curl in a client host, through the nftables
redirect: part fetches in every form stay valid commands and only infected
parts are refused, BINARY fetches are scanned, STARTTLS is hidden and
refused, and an object whose scan fails mid-way is withheld."""

import base64
import imaplib
import os
import re
import signal
import time
import unittest

import mailservers
from mailservers import Dovecot
from proxytest import (SCAN_BOUND, LineClient, agent_output, debug_lines, section, session, session_beside_another,
                       small_spool, start_agent, start_peer, start_transparent, stop)
from sandbox import Sandbox, wait_for
from wire import EICAR

PORT = 11143
PEER = 1143


def message(attachment):
    return (b"From: a@example\r\nSubject: parts\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
            b"--XX\r\nContent-Type: text/plain\r\n\r\nhello part one\r\n"
            b"--XX\r\nContent-Type: application/octet-stream\r\n\r\n" + attachment + b"\r\n--XX--\r\n")


CLEAN = message(b"clean attachment data")
INFECTED = message(EICAR)
HEAD, _, TEXT = CLEAN.partition(b"\r\n\r\n")
HEAD += b"\r\n\r\n"


def literal(data):
    return b"{%d}\r\n" % len(data) + data


UNAVAILABLE = "FETCH command error: BAD [b'[UNAVAILABLE] TOLVA_IMAP could not scan a message; fetch it again later']"
NOTICE = re.compile(rb"~?\{(\d+)\}(?:\r\n)?(?=From: TOLVA_IMAP <|TOLVA_IMAP refused this part)")


def noticed(data):
    """The agent's notices in place of refused objects shown as <message
    notice> (a message of its own) or <notice> (the text for a part)."""
    out, k = b"", 0
    while True:
        m = NOTICE.search(data, k)
        if not m:
            return out + data[k:]
        body = data[m.end():m.end() + int(m.group(1))]
        out += data[k:m.start()] + (b"<message notice>" if body.startswith(b"From:") else b"<notice>")
        k = m.end() + len(body)


class ImapProxy(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox(programs=["tolva_imap"]).start()
        self.addCleanup(self.sb.close)

    def start(self, messages=(CLEAN, INFECTED), env=None):
        self.daemon = self.sb.start_daemon(settings={"imap": section(PORT, "127.0.0.1", PEER)})
        self.peer, self.peer_log, _ = start_peer(self.sb, "imap", PEER, messages)
        self.addCleanup(stop, self.peer)
        self.agent = start_agent(self.sb, "tolva_imap", PORT, env=env)
        self.addCleanup(stop, self.agent)

    def test_fetches_are_scanned_by_kind(self):
        self.start()
        append = b"From: x\r\n\r\nx FETCH 1 BODY[1\r\n"
        got = self.sb.call(session, PORT, [
            (b"a0 LOGIN {5}\r\n", b"+ go ahead\r\n"),
            (b"alice {8}\r\n", b"+ go ahead\r\n"),
            (b"s3cretpw\r\n", b"a0 OK LOGIN done\r\n"),
            (b"b0 LOGIN bob pw-plain\r\n", b"b0 OK LOGIN done\r\n"),
            (b"a1 FETCH 1 BODY[]\r\n", b"a1 OK FETCH done\r\n"),
            (b"a2 FETCH 2 BODY[]\r\n", b"a2 OK FETCH done\r\n"),
            (b"a3 FETCH 1 (FLAGS BODY[2])\r\n", b"a3 OK FETCH done\r\n"),
            (b"a4 FETCH 2 BODY.PEEK[2]\r\n", b"a4 OK FETCH done\r\n"),
            (b"a5 FETCH 1 BODY[HEADER]\r\n", b"a5 OK FETCH done\r\n"),
            (b"a6 FETCH 1 BODY[TEXT]\r\n", b"a6 OK FETCH done\r\n"),
            (b"a7 FETCH 1 BODY[]<0.100>\r\n", b"\r\n"),
            (b"a8 FETCH 1 (BODY[1 FLAGS)\r\n", b"\r\n"),
            (b"a9 APPEND INBOX {%d}\r\n" % len(append), b"+ go ahead\r\n"),
            (append + b"\r\n", b"a9 OK APPEND done\r\n"),
            (b"b1 FETCH 2 (BODY[HEADER] RFC822)\r\n", b"b1 OK FETCH done\r\n"),
            (b"c0 AUTHENTICATE PLAIN\r\n", b"+ \r\n"),
            (b"AGNhcm9sAHB3LWF1dGg=\r\n", b"c0 OK authenticated\r\n"),
            (b"c1 NOOP\r\n", b"c1 OK NOOP done\r\n"),
        ])
        dump = self.sb.dump()
        self.assertEqual(got[5], b"* 1 FETCH (BODY[] " + literal(CLEAN) + b")\r\na1 OK FETCH done\r\n", dump)
        self.assertEqual(noticed(got[6]), b"* 2 FETCH (BODY[] <message notice>)\r\na2 OK FETCH done\r\n")
        self.assertEqual(got[7], b"* 1 FETCH (FLAGS (\\Seen) BODY[2] " + literal(b"clean attachment data")
                         + b")\r\na3 OK FETCH done\r\n", dump)
        self.assertEqual(noticed(got[8]), b"* 2 FETCH (BODY[2] <notice>)\r\na4 OK FETCH done\r\n")
        self.assertEqual(got[9], b"* 1 FETCH (BODY[HEADER] " + literal(HEAD) + b")\r\na5 OK FETCH done\r\n")
        self.assertEqual(got[10], b"* 1 FETCH (BODY[TEXT] " + literal(TEXT) + b")\r\na6 OK FETCH done\r\n")
        self.assertEqual(got[11], b"a7 BAD Partial transfer is not allowed\r\n")
        self.assertEqual(got[12], b"a8 BAD Error in request syntax\r\n")
        # The message after a header literal on the same line is scanned too.
        self.assertEqual(noticed(got[15]), b"* 2 FETCH (BODY[HEADER] "
                         + literal(INFECTED.partition(b"\r\n\r\n")[0] + b"\r\n\r\n")
                         + b" RFC822 <message notice>)\r\nb1 OK FETCH done\r\n", dump)

        seen = self.sb.read(self.peer_log)
        self.assertIn(b"a3 FETCH 1 (FLAGS BODY[2] BODY.PEEK[2.MIME])\r\n", seen)
        self.assertIn(b"a4 FETCH 2 (BODY.PEEK[2] BODY.PEEK[2.MIME])\r\n", seen)
        self.assertIn(append, seen)  # the literal passed unexamined
        self.assertNotIn(b"a7 ", seen)
        self.assertNotIn(b"a8 ", seen)

        hops = [r for r in self.daemon.requests() if r["command"] == "HOP"]
        # Headers are scanned like texts: a header is whatever stands before a
        # message's first empty line.
        self.assertEqual(len(hops), 8, dump)
        self.assertEqual([h["items"].get("display") for h in hops],
                         [None, None, "PART", "PART", "PART", "PART", "PART", None])
        logged = "\n".join(debug_lines(self.sb, "tolva_imap"))
        self.assertIn("[a0 LOGIN]", logged)
        self.assertIn("[b0 LOGIN]", logged)
        self.assertIn("[c0 AUTHENTICATE]", logged)
        self.assertIn("[c1 NOOP]", logged)  # the exchange ended with its tagged answer
        for secret in ("alice", "s3cretpw", "pw-plain", "bob", "AGNhcm9sAHB3LWF1dGg", "PLAIN"):
            self.assertNotIn(secret, logged)

    def test_a_literal_too_large_to_take_ends_the_connection(self):
        """A literal of 2 GiB or more is one to its receiver all the same:
        read as lines, its bytes would pass unscanned (from the server) or
        as commands (from the client)."""
        self.start()

        def raw(data):
            c = LineClient(PORT)
            c.line()
            c.send(data)
            return c.rest()
        got = self.sb.call(raw, b"a1 LOGIN u p\r\na2 XHUGE\r\n")
        self.assertIn(b"a1 OK LOGIN done\r\n", got)
        self.assertNotIn(EICAR, got)
        self.assertEqual(self.sb.call(raw, b"b1 APPEND INBOX {2147483648}\r\n"), b"")
        # So is a line the agent would have to hold whole beyond its bound:
        # here an item's name, which decides what its literal is.
        got = self.sb.call(raw, b"c1 LOGIN u p\r\nc2 XLONG\r\n")
        self.assertIn(b"c1 OK LOGIN done\r\n", got)
        self.assertNotIn(EICAR, got)
        self.assertNotIn(b"c2 OK", got)
        self.assertNotIn(b"b1 APPEND", self.sb.read(self.peer_log))

    def test_imaplib_client_and_daemon_failure(self):
        self.start()

        def run():
            m = imaplib.IMAP4("127.0.0.1", PORT, timeout=20)
            m.login("carol", "pw")
            m.select("INBOX")
            out = []
            for k in ("1", "2"):
                try:
                    out.append(m.fetch(k, "(RFC822)"))
                except imaplib.IMAP4.error as e:
                    out.append(str(e))
            m.logout()
            return out

        one, two = self.sb.call(run)
        self.assertEqual(one[1][0][1], CLEAN)
        self.assertEqual(noticed(flat(two[1])), b"2 (RFC822 <message notice>)")
        self.daemon.stop()
        one, _ = self.sb.call(run)
        # Nothing in place of a message that could not be judged: the command failed.
        self.assertEqual(one, UNAVAILABLE)
        wait_for(lambda: any('action="deferred"' in m for m in debug_lines(self.sb, "tolva_imap")), 10, "deferred")

    def test_full_spool_fails_one_object_only(self):
        """A message or a part the spool cannot hold is left out as one that
        could not be judged; the session goes on, and so does another session
        of the same process."""
        big = message((b"c" * 78 + b"\r\n") * 30000)  # 2.4 MB on a 1 MB spool
        self.start(messages=(CLEAN, big), env={"TMPDIR": small_spool(self.sb)})

        got = self.sb.call(session_beside_another, PORT, [
            (b"a LOGIN carol pw\r\n", b"a OK LOGIN done\r\n"),
            (b"b FETCH 2 (FLAGS BODY[])\r\n", b"again later\r\n"),
            (b"c FETCH 2 BODY[2]\r\n", b"again later\r\n"),
            (b"d FETCH 1 BODY[]\r\n", b"d OK FETCH done\r\n"),
            (b"e LOGOUT\r\n", b"e OK LOGOUT done\r\n"),
        ], (b"f FETCH 1 BODY[2]\r\n", b"f OK FETCH done\r\n"))
        dump = self.sb.dump()
        unavailable = b" BAD [UNAVAILABLE] TOLVA_IMAP could not scan a message; fetch it again later\r\n"
        self.assertEqual(got[2], b"* 2 FETCH (FLAGS (\\Seen))\r\nb" + unavailable, dump)
        self.assertEqual(got[3], b"* 2 FETCH ()\r\nc" + unavailable, dump)
        self.assertEqual(got[4], b"* 1 FETCH (BODY[] " + literal(CLEAN) + b")\r\nd OK FETCH done\r\n", dump)
        self.assertEqual(got[6], b"* 1 FETCH (BODY[2] " + literal(b"clean attachment data") + b")\r\nf OK FETCH done\r\n")
        self.assertIsNone(self.agent.poll())
        self.sb.wait_syslog(r"Cannot write to temporary file")

    def test_stop_signal_tells_open_connections(self):
        self.start()

        greeted = "/run/sandbox/greeted"

        def idle():
            c = LineClient(PORT)
            first = c.line()
            open(greeted, "w").close()  # the signal comes once the session has begun
            rest = c.rest()
            c.close()
            return first, rest

        call = self.sb.start_call(idle)
        wait_for(lambda: self.sb.exists(greeted), 10, "the greeting")
        self.agent.signal(signal.SIGTERM)
        first, rest = call.result(20)
        self.assertEqual(first, b"* OK fake imap ready\r\n")
        self.assertEqual(rest, b"* TOLVA_IMAP is shutting down\r\n")
        self.assertEqual(self.agent.wait(20), 0, agent_output(self.sb, "tolva_imap"))


def flat(data):
    """imaplib's FETCH data as one text: each literal right after its head."""
    return b"".join(b"".join(d) if isinstance(d, tuple) else d for d in data)


# Messages whose payload stands before their first empty line, where the
# server's header ends: in a header field, in a message without an empty
# line (all header), in a part without one (all MIME header); and a clean one.
HEADER_AREA = [
    b"From: a@example.org\r\nSubject: in a field\r\nX-Data: " + EICAR + b"\r\n\r\nclean text\r\n",
    b"From: a@example.org\r\nSubject: no empty line\r\n" + EICAR + b"\r\n",
    b"From: a@example.org\r\nSubject: parts\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
    b"--XX\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
    b"--XX\r\nContent-Type: application/octet-stream\r\n" + EICAR + b"\r\n--XX--\r\n",
    b"From: a@example.org\r\nSubject: clean\r\n\r\nnothing to see\r\n",
]


# Header text where an item name's letters, a quoted "]" or a structure
# could once take it past the scanner (user rita); the last two: the same
# message of many parts (a BODYSTRUCTURE of some hundred KiB, one line) with
# and without the payload in its first part's name.
def _escaped(data):
    return data.replace(b"\\", b"\\\\")


def _many_parts(first_name):
    parts = b"".join(b"--XX\r\nContent-Type: text/plain; name=\"%s\"\r\n\r\npart %d\r\n" % (
        first_name if k == 0 else b"p%d.txt" % k, k) for k in range(2500))
    return (b"From: a@example.org\r\nSubject: many\r\nMIME-Version: 1.0\r\n"
            b"Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n" + parts + b"--XX\r\nContent-Type: "
            b"application/octet-stream\r\n\r\n" + EICAR + b"\r\n--XX--\r\n")


GRAMMAR = [
    b"From: a@example.org\r\nSubject: fields\r\nX-RFC822: " + EICAR + b"\r\nX-Payload: " + EICAR
    + b"\r\n\r\nclean text\r\n",
    b"From: a@example.org\r\nSubject: preview\r\n\r\n" + EICAR + b"\r\n",
    b"From: a@example.org\r\nSubject: " + EICAR + b"\r\n\r\nclean text\r\n",
    mailservers.multipart(b"clean attachment data").replace(
        b"application/octet-stream", b"application/octet-stream; name=\"" + _escaped(EICAR) + b"\""),
    b"From: B <b@example.org>\r\nTo: c@example.net\r\nSubject: =?utf-8?q?clean_one?=\r\n"
    b"Date: Thu, 17 Dec 2026 10:00:00 +0000\r\nMessage-ID: <clean@example.org>\r\n"
    + mailservers.CLEAN_PARTS.split(b"\r\n", 2)[2],
    _many_parts(_escaped(EICAR)),
    _many_parts(b"first.txt"),
]
# dovecot's second listener, which the redirect leaves alone: the direct path.
DIRECT = "service imap-login {\n  inet_listener direct {\n    port = 1143\n  }\n}\n"
EICAR_TEXT = b"EICAR-STANDARD-ANTIVIRUS-TEST-FILE"


def pipelined(addr, data, end=b"z OK", port=143):
    """Sends data after the greeting at once; everything up to end (what
    came, when the connection ends or stalls first)."""
    c = LineClient(port, addr, timeout=10)
    c.line()
    c.send(data)
    try:
        return c.until(end)
    except Exception as e:
        return c.buf + b"<<" + repr(e).encode() + b">>"
    finally:
        c.close()


class ImapWithDovecot(unittest.TestCase):
    """imaplib and curl in host cli, dovecot (offering STARTTLS and BINARY) in host srv."""

    @classmethod
    def setUpClass(cls):
        def encoded(data):
            return mailservers.multipart(base64.encodebytes(data).replace(b"\n", b"\r\n").rstrip(), "base64")

        def dovecot(sb):
            d = Dovecot(sb, host="srv", tls=True, users={"alice": "pw", "hedda": "pw", "rita": "pw"},
                        extra=DIRECT).start()
            for m in (mailservers.CLEAN_PARTS, mailservers.INFECTED_PART, mailservers.INFECTED_BODY, encoded(EICAR),
                      encoded(b"clean attachment data")):
                d.deliver("alice", m)
            for m in HEADER_AREA:
                d.deliver("hedda", m)
            for m in GRAMMAR:
                d.deliver("rita", m)
            return d
        start_transparent(cls, "tolva_imap", 143, PORT, dovecot, "timeout_scan=%d\n" % SCAN_BOUND)

    def tearDown(self):
        self.daemon.set_control({})

    def imap(self, fetches, background=False):
        """Each (message number or ("UID", uid), items) fetched by imaplib in
        host cli; flat data, or the error text when the command failed (the
        call's handle when in the background)."""
        def run(addr):
            m = imaplib.IMAP4(addr, 143, timeout=20)
            m.login("alice", "pw")
            caps = m.capability()[1][0].decode().split() + list(m.capabilities)
            m.select("INBOX", readonly=True)
            out = []
            for which, items in fetches:
                try:
                    if isinstance(which, tuple):
                        typ, data = m.uid("FETCH", which[1], items)
                    else:
                        typ, data = m.fetch(which, items)
                    out.append(flat(data) if typ == "OK" else typ)
                except imaplib.IMAP4.error as e:
                    out.append(str(e))
            out.append(m.noop()[0])
            m.logout()
            return caps, out
        call = self.sb.start_call(run, self.srv["addr"], host="cli")
        return call if background else call.result(30)

    def test_part_and_binary_fetches(self):
        caps, got = self.imap([
            ("1", "BODY[1]"),                            # one item, no list
            (("UID", "1"), "BODY.PEEK[2]"),
            ("1", "(BODY.PEEK[1] BODY[2])"),
            ("2", "(BODY.PEEK[1] BODY.PEEK[2])"),        # only the infected part is refused
            ("1", "BINARY.PEEK[2]"),
            ("2", "BINARY.PEEK[2]"),
            ("2", "(BINARY.PEEK[])"),
            ("4", "BINARY.PEEK[2]"),                     # decoded by the server: scanned as it is
            ("5", "BINARY.PEEK[2]"),                     # a literal8 answer stays one
            ("3", "(BODY.PEEK[TEXT])"),
            ("3", "RFC822"),
        ])
        dump = self.sb.dump() + self.server.log()
        self.assertIn("BINARY", caps)
        self.assertNotIn("STARTTLS", caps)
        self.assertIn(b"BODY[1] {14}hello part one", got[0], dump)
        self.assertEqual(got[1], b"1 (UID 1 BODY[2] {21}clean attachment data)", dump)
        self.assertEqual(got[2], b"1 (BODY[1] {14}hello part one BODY[2] {21}clean attachment data)")
        got = [noticed(g) if isinstance(g, bytes) else g for g in got]
        self.assertEqual(got[3], b"2 (BODY[1] {14}hello part one BODY[2] <notice>)", dump)
        self.assertEqual(got[4], b"1 (BINARY[2] {21}clean attachment data)")
        self.assertEqual(got[5:8], [b"2 (BINARY[2] <notice>)", b"2 (BINARY[] <message notice>)",
                                    b"4 (BINARY[2] <notice>)"], dump)
        self.assertEqual(got[8], b"5 (BINARY[2] ~{21}clean attachment data)", dump)
        self.assertEqual(got[9:], [b"3 (BODY[TEXT] <notice>)", b"3 (RFC822 <message notice>)", "OK"], dump)
        # dovecot took every rewritten command.
        seen = "\n".join(l for l in debug_lines(self.sb, "tolva_imap") if "]: S[" in l)
        self.assertNotIn(" BAD ", seen)

    def test_header_sections_are_scanned(self):
        """dovecot's header is whatever stands before the first empty line:
        every header section is scanned like a text."""
        cases = [(1, b"RFC822.HEADER"), (1, b"BODY.PEEK[HEADER]"), (1, b"BODY.PEEK[HEADER.FIELDS (X-DATA)]"),
                 (2, b"BODY.PEEK[HEADER]"), (2, b"BODY.PEEK[HEADER.FIELDS.NOT (FROM)]"), (3, b"BODY.PEEK[2.MIME]"),
                 (1, b"BODY.PEEK[]"), (2, b"BODY.PEEK[]"), (3, b"BODY.PEEK[]")]
        for n, item in cases:
            with self.subTest(msg=n, item=item):
                out = self.sb.call(pipelined, self.srv["addr"], b"a LOGIN hedda pw\r\nb SELECT INBOX\r\n"
                                   b"c FETCH %d %s\r\nz LOGOUT\r\n" % (n, item), host="cli", timeout=60)
                self.assertRegex(out, rb"\r\nc (OK|BAD \[UNAVAILABLE\])", out)
                self.assertNotIn(EICAR, out, out)
        out = self.sb.call(pipelined, self.srv["addr"], b"a LOGIN hedda pw\r\nb SELECT INBOX\r\n"
                           b"c FETCH 4 (RFC822.HEADER BODY.PEEK[TEXT])\r\nz LOGOUT\r\n", host="cli", timeout=60)
        head, _, text = HEADER_AREA[3].partition(b"\r\n\r\n")
        self.assertIn(b"RFC822.HEADER " + literal(head + b"\r\n\r\n") + b" BODY[TEXT] " + literal(text) + b")\r\nc OK", out)

    def rita(self, commands, port=143):
        """The commands pipelined by a raw client of user rita, the mailbox examined."""
        return self.sb.call(pipelined, self.srv["addr"], b"a LOGIN rita pw\r\nb EXAMINE INBOX\r\n" + commands
                            + b"z LOGOUT\r\n", port=port, host="cli", timeout=60)

    def test_header_fields_are_read_as_dovecot_reads_them(self):
        """A field name is no item (X-RFC822 once made its header an RFC822
        item, passed unscanned), and a quoted "]" in a field list hides
        neither a PREVIEW nor a partial range behind it."""
        cases = [
            (b"c FETCH 1 BODY.PEEK[HEADER.FIELDS (X-RFC822)]\r\n", rb"\* 1 FETCH \(BODY\[HEADER\.FIELDS \(X-RFC822\)\] "
             rb"\{\d+\}\r\nTOLVA_IMAP refused this part of a message [^\r]*\r\n\)\r\nc OK"),
            (b"c FETCH 1 BODY.PEEK[HEADER.FIELDS (X-Payload)]\r\n", rb"\* 1 FETCH \(BODY\[HEADER\.FIELDS \(X-PAYLOAD\)\] "
             rb"\{\d+\}\r\nTOLVA_IMAP refused this part of a message [^\r]*\r\n\)\r\nc OK"),
            (b'e FETCH 2 (BODY.PEEK[HEADER.FIELDS ("X]")] PREVIEW)\r\n',
             rb"(^|\n)e BAD Error: fetch item not implemented by TOLVA_IMAP\r\n"),
            (b"e FETCH 2 (PREVIEW)\r\n", rb"(^|\n)e BAD Error: fetch item not implemented by TOLVA_IMAP\r\n"),
            (b'f FETCH 1 BODY.PEEK[HEADER.FIELDS (X-PAYLOAD "]")]<0.60>\r\n'
             b'g FETCH 1 BODY.PEEK[HEADER.FIELDS (X-PAYLOAD "]")]<60.200>\r\n',
             rb"(^|\n)f BAD Partial transfer is not allowed\r\ng BAD Partial transfer is not allowed\r\n"),
            (b"f FETCH 1 BODY.PEEK[HEADER.FIELDS (X-PAYLOAD)]<0.60>\r\n",
             rb"(^|\n)f BAD Partial transfer is not allowed\r\n"),
        ]
        for command, want in cases:
            with self.subTest(command=command):
                out = self.rita(command)
                self.assertRegex(out, want, out)
                self.assertNotIn(EICAR_TEXT, out, out)
        # Without the agent dovecot gives what the agent keeps back.
        self.assertIn(b'PREVIEW "X5O!P', self.rita(cases[2][0], port=1143))

    def test_envelope_and_body_structure_carry_header_text(self):
        """ENVELOPE and BODYSTRUCTURE give header text (a Subject, a part's
        name) as strings: judged as a header is, a refused one answered with
        the notice message's; a clean one passes byte for byte."""
        out = self.rita(b"c FETCH 3 (FLAGS ENVELOPE)\r\nd FETCH 4 BODYSTRUCTURE\r\ne FETCH 4 BODY\r\n")
        self.assertNotIn(EICAR_TEXT, out, out)
        self.assertRegex(out, rb'\* 3 FETCH \(FLAGS \([^)]*\) ENVELOPE \("[^"]+" "A message was refused by TOLVA_IMAP" '
                              rb'\(\("TOLVA_IMAP" NIL "postmaster" "localhost"\)\) ')
        self.assertRegex(out, rb'\* 4 FETCH \(BODYSTRUCTURE \("TEXT" "PLAIN" \("CHARSET" "us-ascii"\) NIL NIL "7BIT" '
                              rb'\d+ 1 NIL NIL NIL NIL\)\)\r\n')
        self.assertRegex(out, rb'\* 4 FETCH \(BODY \("TEXT" "PLAIN" \("CHARSET" "us-ascii"\) NIL NIL "7BIT" \d+ 1\)\)'
                              rb'\r\n')
        self.assertIn(EICAR_TEXT, self.rita(b"c FETCH 3 ENVELOPE\r\n", port=1143))
        clean = b"c FETCH 5 (ENVELOPE BODYSTRUCTURE BODY RFC822.SIZE)\r\n"
        direct, through = self.rita(clean, port=1143), self.rita(clean)
        self.assertEqual(re.findall(rb"\* 5 FETCH [^\r]*\r\n", through), re.findall(rb"\* 5 FETCH [^\r]*\r\n", direct))
        self.assertIn(b'"=?utf-8?q?clean_one?="', through)
        # Not judged: left out, and the command fails.
        self.daemon.set_control({"fault_on": "hop", "close_after": 20})
        out = self.rita(b"c FETCH 5 (UID ENVELOPE)\r\n")
        self.assertRegex(out, rb"\* 5 FETCH \(UID 5\)\r\nc BAD \[UNAVAILABLE\]")

    def test_a_long_response_line_is_read_whole(self):
        """A BODYSTRUCTURE of a message of 2,500 parts is one line of some
        hundred KiB: judged whole (its first part's name holds the payload),
        and the items behind it are still read."""
        out = self.rita(b"c FETCH 6 (BODYSTRUCTURE BODY.PEEK[2501] UID)\r\n")
        self.assertNotIn(EICAR_TEXT, out, out[-3000:])
        self.assertRegex(out, rb'\* 6 FETCH \(UID 6 BODYSTRUCTURE \("TEXT" "PLAIN" [^\r]* NIL NIL NIL NIL\) BODY\[2501\] '
                              rb'\{\d+\}\r\nTOLVA_IMAP refused this part of a message [^\r]*\r\n\)\r\nc OK')
        clean = b"c FETCH 7 (BODYSTRUCTURE BODY.PEEK[2500] UID)\r\n"
        direct, through = self.rita(clean, port=1143), self.rita(clean)
        line = re.compile(rb"\* 7 FETCH \(UID 7 BODYSTRUCTURE [^\r]*\r\n")
        self.assertGreater(len(line.search(direct).group(0)), 3 * 65536)
        self.assertEqual(line.search(through).group(0), line.search(direct).group(0))
        self.assertIn(b"BODY[2500] {9}\r\npart 2499)\r\nc OK", through)

    def test_fetchmail_takes_no_infected_header(self):
        r, got = mailservers.fetchmail_imap(self.sb, "/run/sandbox/fetchmail", self.srv["addr"], "hedda")
        out = (r.stdout + r.stderr).decode(errors="replace")
        self.assertIn("RFC822.HEADER", out)
        self.assertIn(HEADER_AREA[3].replace(b"\r\n", b"\n"), got, out)
        for m in got:
            self.assertNotIn(EICAR, m, out)

    def test_a_tag_the_server_refuses_leaves_nothing_waiting(self):
        """dovecot answers a command with a tag it cannot take untagged: no
        tagged answer would ever come, and the IDLE behind it would wait for
        good."""
        for tag in (b"*", b"+", b"a{", b"a%", b'"q"', b"a\x80"):
            with self.subTest(tag=tag):
                data = b"a LOGIN alice pw\r\n" + tag + b" NOOP\r\nx IDLE\r\nDONE\r\nz LOGOUT\r\n"
                out = self.sb.call(pipelined, self.srv["addr"], data, host="cli", timeout=60)
                self.assertIn(tag + b" BAD ", out)
                self.assertIn(b"\r\nx OK", out, out)
                self.assertIn(b"\r\nz OK", out, out)

    def test_starttls_is_refused_and_curl_goes_on_in_plain_text(self):
        def raw(addr):
            c = LineClient(143, addr)
            out = [c.line()]
            for cmd in (b"s1 STARTTLS\r\n", b"s2 CAPABILITY\r\n", b"s3 LOGOUT\r\n"):
                c.send(cmd)
                out.append(c.until(cmd[:3]) + c.line())
            c.close()
            return out

        greeting, starttls, capability, _ = self.sb.call(raw, self.srv["addr"], host="cli")
        self.assertNotIn(b"STARTTLS", greeting)
        self.assertEqual(starttls, b"s1 BAD Error: command not implemented by TOLVA_IMAP\r\n")
        self.assertNotIn(b"STARTTLS", capability)
        self.assertIn(b"s2 OK", capability)
        url = "imap://alice:pw@%s/INBOX;MAILINDEX=1" % self.srv["addr"]
        r = self.sb.run(["curl", "-sS", "--ssl", "--max-time", "20", url], host="cli")
        self.assertEqual((r.returncode, r.stdout), (0, mailservers.CLEAN_PARTS), r.stderr)
        r = self.sb.run(["curl", "-sS", "--max-time", "20", url + ";SECTION=1"], host="cli")
        self.assertEqual((r.returncode, r.stdout), (0, b"hello part one"), r.stderr)

    def test_daemon_failing_mid_scan_withholds_the_object(self):
        self.daemon.set_control({"close_after": 20, "fault_on": "hop"})
        _, got = self.imap([("1", "(BODY.PEEK[])")])
        self.assertEqual(got, [UNAVAILABLE, "OK"], self.sb.dump())

    def test_daemon_that_never_answers(self):
        """A stalled scan refuses the object at the scan bound while the
        worker serves another session, and SIGTERM ends the agent at once."""
        self.daemon.set_control({"never": 1, "fault_on": "hop"})
        hops = lambda: [r for r in self.daemon.requests() if r["command"] == "HOP"]
        started = time.monotonic()
        stalled = self.imap([("1", "(BODY.PEEK[])")], background=True)
        wait_for(lambda: any(r["fault"] == "never" for r in hops()), 10, "a stalled scan")
        quick = time.monotonic()
        flags = self.imap([("1", "(FLAGS)")])[1]
        self.assertTrue(flags[0].startswith(b"1 (FLAGS (") and flags[1] == "OK", flags)
        self.assertLess(time.monotonic() - quick, SCAN_BOUND - 0.5)
        self.assertEqual(stalled.result(20)[1], [UNAVAILABLE, "OK"])
        self.assertLess(time.monotonic() - started, SCAN_BOUND + 4)
        n = len(hops())
        call = self.imap([("1", "(BODY.PEEK[])")], background=True)
        wait_for(lambda: len(hops()) > n, 10, "the HOP")
        started = time.monotonic()
        self.agent.signal(signal.SIGTERM)
        self.assertEqual(self.agent.wait(10), 0)
        self.assertLess(time.monotonic() - started, 5)
        self.assertRaises(Exception, call.result, 20)
        type(self).agent = start_agent(self.sb, "tolva_imap", PORT)
        self.addClassCleanup(stop, type(self).agent)


if __name__ == "__main__":
    unittest.main()
