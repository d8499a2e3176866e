"""Real IMAP clients (mbsync, offlineimap, fetchmail, imaplib) and raw
pipelining clients in host cli, dovecot in host srv, tolva_imap between them
through the nftables redirect. Over a mailbox with infected messages every
clean message arrives byte for byte and every refused one as a notice
message of the agent's own, which the clients store in its place (fetchmail,
which takes a header and a body text apart, stores the header and the
notice text); with the daemon down nothing is stored in place of a message
(the fetch ends with BAD [UNAVAILABLE]) and the next run after the daemon is
back gets them all. Pipelined clients cannot get past the scanner: bytes
after an AUTHENTICATE line, an IDLE or a literal announcement are what
dovecot makes of them, the message texts that dovecot offers outside
literals (PREVIEW, SNIPPET) are hidden and refused, and no piece of a body
passes (from NOTIFY, or made a message of its own by CATENATE). A client
that half-closes gets every answer."""

import base64
import email
import hashlib
import imaplib
import os
import re
import socket
import unittest

import mailservers
from mailservers import Dovecot
from proxytest import SCAN_BOUND, LineClient, read_all, start_transparent
from wire import EICAR

PORT = 11144


def plain(n, size):
    body = b"".join(b"line %d of message %d, some text to fill it\r\n" % (k, n) for k in range(size // 45 + 1))
    return b"From: a@example.org\r\nTo: alice@example.net\r\nSubject: clean %d\r\nMessage-ID: <m%d@example.org>\r\n\r\n" \
        % (n, n) + body


CLEAN = [plain(1, 100), mailservers.CLEAN_PARTS, plain(3, 5000), plain(4, 300000), plain(5, 40), plain(6, 70000),
         plain(7, 1000), plain(8, 10)]
INFECTED = [mailservers.INFECTED_BODY, mailservers.INFECTED_PART]
# The infected ones stand among the clean ones: the first one early, so that
# a client that stopped at it would miss most of the mailbox.
MAILBOX = CLEAN[:1] + INFECTED[:1] + CLEAN[1:5] + INFECTED[1:] + CLEAN[5:]


def lf(data):
    """A message as the Maildir clients store it: LF line ends, without
    mbsync's X-TUID header of its own."""
    return re.sub(rb"(?m)^X-TUID: .*\n", b"", data.replace(b"\r\n", b"\n"), count=1)


def is_notice(data):
    m = email.message_from_bytes(data)
    return (m["Subject"] == "A message was refused by TOLVA_IMAP" and m["Date"] and m["Message-ID"]
            and b"refused this message" in data and EICAR not in data)


def summary(data):
    """A message as a short text, so that a mismatch shows without a diff of megabytes."""
    m = email.message_from_bytes(data)
    return "%s %d %s" % (m["Subject"], len(data), hashlib.sha1(data).hexdigest()[:12])


def maildir_files(sb, top):
    out = []
    for root, _, files in os.walk(sb.path(top)):
        if os.path.basename(root) in ("cur", "new"):
            for f in files:
                with open(os.path.join(root, f), "rb") as fh:
                    out.append(fh.read())
    return out


class ImapClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        def dovecot(sb):
            d = Dovecot(sb, host="srv").start()
            for m in MAILBOX:
                d.deliver("alice", m)
            return d
        start_transparent(cls, "tolva_imap", 143, PORT, dovecot, "timeout_scan=%d\n" % SCAN_BOUND)

    def tearDown(self):
        if not self.daemon.running():
            type(self).daemon = self.sb.start_daemon()

    def daemon_down(self):
        self.daemon.stop()

    def dump(self):
        return self.sb.dump() + self.server.log()

    def check_store(self, got, clean=CLEAN, norm=lambda d: d):
        """Every clean message byte for byte and a notice for each infected one."""
        want = sorted(summary(norm(m)) for m in clean)
        have = sorted(summary(m) for m in got if not is_notice(m))
        if have != want or sum(1 for m in got if is_notice(m)) != len(INFECTED):
            self.fail("stored %r, wanted %r and %d notices\n%s" % (have, want, len(INFECTED), self.dump()))

    # ---- mbsync -------------------------------------------------------------

    def mbsync(self, store):
        conf = ("IMAPAccount a\nHost %s\nPort 143\nUser alice\nPass pw\nSSLType None\nAuthMechs LOGIN\n\n"
                "IMAPStore remote\nAccount a\n\n"
                "MaildirStore local\nPath %s/\nInbox %s/INBOX\n\n"
                "Channel c\nFar :remote:\nNear :local:\nPatterns INBOX\nCreate Near\nSync Pull\nSyncState *\n"
                % (self.srv["addr"], store, store))
        self.sb.write(store + ".rc", conf)
        os.makedirs(self.sb.path(store), exist_ok=True)
        return self.sb.run(["mbsync", "-c", store + ".rc", "-a"], host="cli", timeout=120)

    def test_mbsync(self):
        r = self.mbsync("/tmp/mb1")
        self.assertEqual(r.returncode, 0, r.stderr.decode() + self.dump())
        self.check_store([lf(m) for m in maildir_files(self.sb, "/tmp/mb1")], norm=lf)

    def test_mbsync_with_the_daemon_down(self):
        self.daemon_down()
        r = self.mbsync("/tmp/mb2")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"BAD [UNAVAILABLE]", r.stderr)
        self.assertEqual(maildir_files(self.sb, "/tmp/mb2"), [], "stored in place of messages not judged")
        type(self).daemon = self.sb.start_daemon()
        r = self.mbsync("/tmp/mb2")
        self.assertEqual(r.returncode, 0, r.stderr.decode() + self.dump())
        self.check_store([lf(m) for m in maildir_files(self.sb, "/tmp/mb2")], norm=lf)

    # ---- offlineimap ----------------------------------------------------------

    def offlineimap(self, top):
        conf = ("[general]\naccounts = a\nmetadata = %s/meta\n\n"
                "[Account a]\nlocalrepository = L\nremoterepository = R\n\n"
                "[Repository L]\ntype = Maildir\nlocalfolders = %s/mail\n\n"
                "[Repository R]\ntype = IMAP\nremotehost = %s\nremoteport = 143\nremoteuser = alice\n"
                "remotepass = pw\nssl = no\nstarttls = no\nreadonly = True\n"
                "folderfilter = lambda f: f == 'INBOX'\n" % (top, top, self.srv["addr"]))
        os.makedirs(self.sb.path(top + "/mail"), exist_ok=True)
        self.sb.write(top + "/rc", conf)
        return self.sb.run(["offlineimap", "-c", top + "/rc", "-o", "-u", "basic"], host="cli", timeout=120,
                           env={"HOME": top})

    def test_offlineimap(self):
        r = self.offlineimap("/tmp/oi1")
        out = (r.stdout + r.stderr).decode(errors="replace")
        self.assertEqual(r.returncode, 0, out + self.dump())
        self.assertNotIn("ERROR", out)
        self.check_store([lf(m) for m in maildir_files(self.sb, "/tmp/oi1/mail")], norm=lf)

    def test_offlineimap_with_the_daemon_down(self):
        self.daemon_down()
        r = self.offlineimap("/tmp/oi2")
        out = (r.stdout + r.stderr).decode(errors="replace")
        self.assertIn("UNAVAILABLE", out)
        self.assertEqual(maildir_files(self.sb, "/tmp/oi2/mail"), [], "stored in place of messages not judged")
        type(self).daemon = self.sb.start_daemon()
        r = self.offlineimap("/tmp/oi2")
        out = (r.stdout + r.stderr).decode(errors="replace")
        self.assertEqual(r.returncode, 0, out + self.dump())
        self.check_store([lf(m) for m in maildir_files(self.sb, "/tmp/oi2/mail")], norm=lf)

    # ---- fetchmail ---------------------------------------------------------------

    def check_fetchmail_store(self, got, out):
        """Every clean message byte for byte (as fetchmail stores it, LF
        ends); an infected one as its own header and the notice text in
        place of its body."""
        want = [lf(m) for m in MAILBOX]
        self.assertEqual(len(got), len(want), out + self.dump())
        for have, m in zip(got, want):
            if m in (lf(i) for i in INFECTED):
                header = m[:m.index(b"\n\n") + 2]
                self.assertTrue(have.startswith(header + b"TOLVA_IMAP refused this part of a message"), have)
                self.assertNotIn(EICAR, have)
            else:
                self.assertEqual(summary(have), summary(m), out + self.dump())

    def test_fetchmail(self):
        r, got = mailservers.fetchmail_imap(self.sb, "/run/sandbox/fm1", self.srv["addr"], "alice")
        out = (r.stdout + r.stderr).decode(errors="replace")
        self.assertEqual(r.returncode, 0, out + self.dump())
        self.check_fetchmail_store(got, out)

    def test_fetchmail_with_the_daemon_down(self):
        self.daemon_down()
        r, got = mailservers.fetchmail_imap(self.sb, "/run/sandbox/fm2", self.srv["addr"], "alice")
        out = (r.stdout + r.stderr).decode(errors="replace")
        self.assertIn("BAD [UNAVAILABLE]", out)
        self.assertEqual(got, [], "stored in place of messages not judged")
        type(self).daemon = self.sb.start_daemon()
        r, got = mailservers.fetchmail_imap(self.sb, "/run/sandbox/fm2", self.srv["addr"], "alice")
        out = (r.stdout + r.stderr).decode(errors="replace")
        self.assertEqual(r.returncode, 0, out + self.dump())
        self.check_fetchmail_store(got, out)

    # ---- imaplib ----------------------------------------------------------------

    def imaplib_fetch(self, items="(BODY.PEEK[])"):
        def run(addr):
            m = imaplib.IMAP4(addr, 143, timeout=30)
            m.login("alice", "pw")
            m.select("INBOX", readonly=True)
            out = []
            for k in range(1, len(MAILBOX) + 1):
                try:
                    typ, data = m.fetch(str(k), items)
                    out.append((typ, [d[1] for d in data if isinstance(d, tuple)]))
                except imaplib.IMAP4.error as e:
                    out.append(("error", str(e)))
            m.logout()
            return out
        return self.sb.call(run, self.srv["addr"], host="cli", timeout=90)

    def test_imaplib(self):
        got = self.imaplib_fetch()
        self.assertEqual([g[0] for g in got], ["OK"] * len(MAILBOX))
        self.check_store([g[1][0] for g in got])
        # A refused part is the notice text alone.
        parts = self.imaplib_fetch("(BODY.PEEK[2])")
        part = parts[MAILBOX.index(mailservers.INFECTED_PART)][1][0]
        self.assertTrue(part.startswith(b"TOLVA_IMAP refused this part of a message"), part)
        self.assertEqual(parts[MAILBOX.index(mailservers.CLEAN_PARTS)][1], [b"clean attachment data"])

    def test_imaplib_with_the_daemon_down(self):
        self.daemon_down()
        for typ, text in self.imaplib_fetch():
            self.assertEqual(typ, "error")
            self.assertIn("BAD [b'[UNAVAILABLE]", text)

    # ---- raw pipelining ---------------------------------------------------------

    def pipelined(self, data, end=b"z OK"):
        """Sends the whole text at once after the greeting; what came back up to end's line."""
        def run(addr):
            c = LineClient(143, addr, timeout=30)
            greeting = c.line()
            c.send(data)
            out = c.until(end)
            out += c.line()
            c.close()
            return greeting, out
        return self.sb.call(run, self.srv["addr"], host="cli", timeout=60)

    def assert_no_eicar_piece(self, out):
        for k in range(0, len(EICAR) - 8, 8):
            self.assertNotIn(EICAR[k:k + 12], out, out)

    def test_pipelined_authenticate_cannot_hide_commands(self):
        plain_ir = base64.b64encode(b"\0alice\0pw")
        halves = b"c FETCH 2 BODY.PEEK[]<0.80>\r\nd FETCH 2 BODY.PEEK[]<80.100>\r\ne STARTTLS\r\n"
        for auth in (b"a AUTHENTICATE PLAIN\r\n" + plain_ir + b"\r\n", b"a AUTHENTICATE PLAIN " + plain_ir + b"\r\n"):
            _, out = self.pipelined(auth + b"b SELECT INBOX\r\n" + halves + b"z LOGOUT\r\n")
            self.assertIn(b"a OK", out)
            self.assertIn(b"c BAD Partial transfer is not allowed\r\n", out)
            self.assertIn(b"d BAD Partial transfer is not allowed\r\n", out)
            self.assertIn(b"e BAD Error: command not implemented by TOLVA_IMAP\r\n", out)
            self.assert_no_eicar_piece(out)

    def test_literal_after_a_command_that_takes_none(self):
        hidden = b"c FETCH 2 BODY.PEEK[]<0.80>\r\nd FETCH 2 BODY.PEEK[]<80.100>\r\n"
        for plus in (b"", b"+"):
            data = (b"a LOGIN alice pw\r\nb SELECT INBOX\r\nx NOOP {%d%s}\r\n" % (len(hidden), plus) + hidden
                    + b"z LOGOUT\r\n")
            _, out = self.pipelined(data)
            self.assertIn(b"b OK", out)
            self.assertIn(b"c BAD Partial transfer is not allowed\r\n", out)
            self.assert_no_eicar_piece(out)
            self.assertNotIn(b"\n+ ", b"\n" + out)  # neither literal was one for dovecot

    def test_a_plus_is_taken_only_by_its_own_command(self):
        """A literal's command goes to dovecot once no other command is open:
        the "+" of an IDLE before it, or the answer of an earlier command of
        the same tag, never makes the agent pass bytes that dovecot reads as
        commands."""
        hidden = b"c FETCH 2 BODY.PEEK[]<0.80>\r\nd FETCH 2 BODY.PEEK[]<80.100>\r\n"
        login = b"a LOGIN alice pw\r\nb SELECT INBOX\r\n"
        # IDLE: dovecot takes the APPEND line for its DONE, the rest as commands.
        idle = login + b"m IDLE\r\nk APPEND INBOX {%d}\r\n" % len(hidden) + hidden + b"z LOGOUT\r\n"
        # The same tag twice: dovecot's "+" is the EXAMINE's, its literal the
        # line that announces another literal.
        inner = b"y APPEND INBOX {%d}\r\n" % len(hidden)
        tag = login + b"q NOOP\r\nq EXAMINE {%d}\r\n" % len(inner) + inner + b"\r\n" + hidden + b"z LOGOUT\r\n"
        for data, answer in ((idle, b"m BAD Expected DONE"), (tag, b"q NO ")):
            with self.subTest(data=data[len(login):len(login) + 20]):
                _, out = self.pipelined(data)
                self.assertIn(answer, out)
                self.assertIn(b"c BAD Partial transfer is not allowed\r\n", out)
                self.assertIn(b"d BAD Partial transfer is not allowed\r\n", out)
                self.assert_no_eicar_piece(out)

    def test_pieces_of_a_body_never_pass(self):
        """dovecot's NOTIFY sends new messages with the fetch items it was
        given, partial ones too: the pieces are left out of the responses.
        APPEND's CATENATE of a piece of a message is refused."""
        bad = mailservers.INFECTED_BODY
        data = (b"a LOGIN alice pw\r\nb CREATE notify\r\nc SELECT notify\r\n"
                b"n NOTIFY SET (selected (MessageNew (UID BODY.PEEK[]<0.80> BODY.PEEK[]<80.100>) MessageExpunge))\r\n"
                b"k APPEND notify {%d+}\r\n" % len(bad) + bad + b"\r\nl NOOP\r\nz LOGOUT\r\n")
        _, out = self.pipelined(data)
        self.assertIn(b"n OK", out)
        self.assertIn(b"k OK", out)
        self.assertRegex(out, rb"\* 1 FETCH \(UID 1\)\r\n")
        self.assert_no_eicar_piece(out)
        # CATENATE would make messages of pieces on the server (dovecot offers
        # URL-PARTIAL): refused, on the APPEND's first line and on a later one.
        n = MAILBOX.index(bad) + 1
        url = b'URL "/INBOX/;UID=%d/;SECTION=TEXT/;PARTIAL=%%d.%%d"' % n
        head = b"Subject: piece\r\n\r\n"
        greeting, out = self.pipelined(
            b"a LOGIN alice pw\r\nb CREATE pieces\r\nc SELECT INBOX\r\n"
            b"k APPEND pieces CATENATE (" + url % (0, 40) + b")\r\n"
            b"l APPEND pieces CATENATE (TEXT {%d+}\r\n" % len(head) + head + b" " + url % (40, 60) + b")\r\n"
            b"m APPEND pieces CATENATE (TEXT {%d+}\r\n" % len(head) + head + b' URL "/INBOX/;UID=1")\r\n'
            b"s STATUS pieces (MESSAGES)\r\nz LOGOUT\r\n")
        self.assertNotIn(b"URL-PARTIAL", greeting + out)
        self.assertIn(b"k BAD Partial transfer is not allowed\r\n", out)
        self.assertRegex(out, rb"\r\nl BAD ")
        self.assertIn(b"m OK", out)  # a whole message of the server's in a new one
        self.assertIn(b"* STATUS pieces (MESSAGES 1)", out)

    def test_half_closed_client_gets_every_answer(self):
        def run(addr):
            c = socket.create_connection((addr, 143), timeout=30)
            c.sendall(b"a LOGIN alice pw\r\nb SELECT INBOX\r\nc FETCH 1 BODY.PEEK[]\r\nd FETCH 1 BODY[]<0.9>\r\n"
                      b"z LOGOUT\r\n")
            c.shutdown(socket.SHUT_WR)
            return read_all(c)
        out = self.sb.call(run, self.srv["addr"], host="cli", timeout=60)
        self.assertIn(b"* 1 FETCH (BODY[] {%d}\r\n" % len(MAILBOX[0]) + MAILBOX[0] + b")\r\nc OK", out)
        self.assertIn(b"d BAD Partial transfer is not allowed\r\n", out)
        self.assertRegex(out, rb"\r\nz OK [^\r\n]*\r\n$")

    def test_literals_dovecot_takes(self):
        msg = plain(99, 200)
        data = (b"a LOGIN {5+}\r\nalice {2+}\r\npw\r\nb CREATE other\r\n"
                b"c APPEND other {%d+}\r\n" % len(msg) + msg + b"\r\nd APPEND other {3+}\r\nabc {3+}\r\nxyz\r\n"
                b"e STATUS other (MESSAGES)\r\nz LOGOUT\r\n")
        _, out = self.pipelined(data)
        self.assertIn(b"a OK", out)
        self.assertIn(b"c OK", out)
        self.assertIn(b"d OK", out)
        self.assertIn(b"* STATUS other (MESSAGES 3)", out)
        self.assertNotIn(b"\n+ ", b"\n" + out)  # the client asked for no continuation
        # A synchronizing literal waits for dovecot's "+", which the client gets.
        def sync(addr):
            c = LineClient(143, addr, timeout=30)
            c.line()
            c.send(b"a LOGIN {5}\r\n")
            first = c.line()
            c.send(b"alice pw\r\nz LOGOUT\r\n")
            rest = c.until(b"z OK")
            c.close()
            return first, rest
        first, rest = self.sb.call(sync, self.srv["addr"], host="cli")
        self.assertTrue(first.startswith(b"+ "), first)
        self.assertIn(b"a OK", rest)

    def test_previews_are_hidden_and_refused(self):
        greeting, out = self.pipelined(b"a LOGIN alice pw\r\nb CAPABILITY\r\nc SELECT INBOX\r\n"
                                       b"d FETCH 2 (PREVIEW)\r\ne FETCH 2 (SNIPPET (FUZZY))\r\nz LOGOUT\r\n")
        for word in (b"PREVIEW", b"SNIPPET", b"STARTTLS"):
            self.assertNotIn(word, greeting + out.split(b"d BAD")[0])
        self.assertIn(b"d BAD Error: fetch item not implemented by TOLVA_IMAP\r\n", out)
        self.assertIn(b"e BAD Error: fetch item not implemented by TOLVA_IMAP\r\n", out)
        self.assert_no_eicar_piece(out)


if __name__ == "__main__":
    unittest.main()
