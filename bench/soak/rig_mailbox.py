"""The mailbox paths: dovecot in host srv holds alice's mailbox, into
which the soak puts new messages in small batches as mail arrives; the
real clients in host cli fetch it again and again through the agent (the
nftables redirect hands port 110 or 143 to it): fetchmail over POP3
through tolva_pop3, keeping every message on the server and taking only
those whose UIDL it has not seen, and mbsync over IMAP through
tolva_imap, pulling what is new into a Maildir of its own. The two run
side by side, each in a sandbox of its own, each with a table.

After every run of a client the new files of its store are read: a
message that came is taken; an infected one that did not is refused (the
agent answers its RETR with an error, or stores a notice of its own in its
place, matched by its IMAP UID); a clean one that did not is deferred, and
the next run tries again. A message taken in a run that ended in an error
may be taken again by the next (the client had stored it, but the session
that would have saved that ended first): such a second copy is counted
apart, as the cut copies of the mail paths are."""

import os
import re
import threading
import time

import rigs
import soaklib
from mailservers import MAIL_GID, MAIL_UID, Dovecot
from proxytest import transparent_hosts

WORK = "/run/soak"
FETCHMAIL_RC = ('set no syslog\npoll %(host)s service 110 protocol pop3 uidl no dns\n'
                '  user "alice" password "pw" is "root" here keep no rewrite sslproto ""\n'
                '  mda "cat > $(mktemp %(dir)s/got/m.XXXXXXXX)"\n')
MBSYNC_RC = ("IMAPAccount far\nHost %(host)s\nPort 143\nUser alice\nPass pw\nAuthMechs LOGIN\nSSLType None\n"
             "Timeout 60\n\nIMAPStore far\nAccount far\n\nMaildirStore near\nPath %(dir)s/\nInbox %(dir)s/INBOX\n"
             "SubFolders Verbatim\n\nChannel all\nFar :far:\nNear :near:\nPatterns INBOX\nCreate Near\n"
             "Sync Pull\nSyncState *\n")
NOTICE_SUBJECT = b"Subject: A message was refused by TOLVA_IMAP"


class MailboxRig(rigs.Rig):
    """One protocol's rig; the subclass names the agent, its port, the
    client and how the client's store is read."""

    port = agent_port = 0

    def __init__(self, rnd, log):
        super().__init__(rnd, log)
        self.dc = None
        self.srv = None
        self.deposited = 0
        self.files = {}      # the message's file name in the mailbox -> its id
        self.seen = set()    # store files already read
        self.runs = self.failed_runs = 0

    @property
    def listen_port(self):
        return self.agent_port

    @property
    def section(self):
        return ('num_proc=2\nnum_thrd=2\nlisten_addr="0.0.0.0"\nlisten_port=%d\ntimeout_scan=20\n'
                'syslog_facility="mail"\nsyslog_class="error:warning"\n' % self.agent_port)

    def open_peers(self):
        _, self.srv = transparent_hosts(self.sb, [self.port], self.agent_port)
        self.dc = Dovecot(self.sb, host="srv").start()
        os.makedirs(self.sb.path(WORK + "/got"), exist_ok=True)

    def close_peers(self):
        if self.dc:
            self.dc.stop()

    def deposit(self, ledger, n):
        """n new messages in the mailbox, as a delivery agent puts them."""
        new = os.path.join(self.sb.path(self.dc.maildir("alice")), "new")
        for _ in range(n):
            self.deposited += 1
            msg = soaklib.make_message(self.name, self.deposited, self.rnd, rcpt="alice@example.net")
            name = "%d.M%dP1.soak" % (1700000000 + self.deposited, self.deposited)
            path = os.path.join(new, name)
            with open(path + ".tmp", "wb") as f:
                f.write(msg.text.replace(b"\r\n", b"\n"))
            os.chown(path + ".tmp", MAIL_UID, MAIL_GID)
            os.rename(path + ".tmp", path)
            self.files[name] = msg.id
            ledger.offer(msg)

    def client_run(self):
        """One run of the client: whether it ended well."""
        raise NotImplementedError

    def new_copies(self):
        """The store's files not read before: [(id, digest, infected,
        whether it is the agent's notice)]."""
        raise NotImplementedError

    def fetch_round(self, ledger, copies):
        """One run of the client and what it brought, into the ledger."""
        waiting = [mid for mid, tries in list(ledger.attempts.items()) if soaklib.final(tries) != soaklib.ACCEPTED]
        ok = self.client_run()
        self.runs += 1
        self.failed_runs += not ok
        came = set()
        for mid, digest, infected, notice in self.new_copies():
            if notice:
                if mid:
                    ledger.record(mid, soaklib.REFUSED, "notice")
                    came.add(mid)
                else:
                    copies.append((None, digest, infected))
                continue
            copies.append((mid, digest, infected))
            if mid in ledger.attempts:
                if not ok:
                    ledger.record(mid, soaklib.CUT, "taken in a run that failed")
                ledger.record(mid, soaklib.ACCEPTED, "fetched")
                came.add(mid)
        for mid in waiting:
            if mid not in came:
                infected = ledger.messages[mid].kind == "infected"
                ledger.record(mid, soaklib.REFUSED if infected else soaklib.DEFERRED, "not fetched")
        return ok

    def soak(self, seconds, sessions, log):
        ledger = soaklib.Ledger()
        copies = []
        self.deposit(ledger, 20)
        deadline = time.monotonic() + rigs.warm_up(seconds)
        while time.monotonic() < deadline:
            self.fetch_round(ledger, copies)
            self.deposit(ledger, self.rnd.randrange(1, 8))
        self.fetch_round(ledger, copies)
        before = self.rest_usage()
        log("%s: %d messages, then at rest %d descriptors, %d KiB" % (self.name, self.deposited, before.fds,
                                                                     before.rss))
        faults = soaklib.Faults(self.faults(), self.rnd, hold=self.fault_hold, log=log)
        faults.start()
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.watch()
            self.deposit(ledger, self.rnd.randrange(1, 8))
            self.fetch_round(ledger, copies)
        faults.stop()
        self.watch()
        # The faults are over: the client runs until a run ends well with
        # nothing left waiting, or the bound passes.
        deadline = time.monotonic() + max(120, seconds / 4)
        while time.monotonic() < deadline:
            ok = self.fetch_round(ledger, copies)
            if ok and not any(soaklib.final(t) == "pending" for t in ledger.attempts.values()):
                break
        # A client run that ended in an error can leave its session in a
        # worker while the next run's session scans beside it: each worker
        # may then keep the daemon connections of two scans at once.
        pool = 2 * self.procs
        after = self.settled_usage(before, pool, 60)
        figures = soaklib.tally(ledger.messages, ledger.attempts, copies)
        rows = [("client runs (failed)", "%d (%d)" % (self.runs, self.failed_runs))]
        return self.verdict("%s: %s, %g s of load and faults" % (self.name, self.title, seconds), figures,
                            faults, before, after, pool, rows)


class Pop3Rig(MailboxRig):
    name = "pop3"
    title = "fetchmail through tolva_pop3 from dovecot"
    program = "tolva_pop3"
    port, agent_port = 110, 11110

    def client_run(self):
        d = WORK
        self.sb.write(d + "/fetchmailrc", FETCHMAIL_RC % {"host": self.srv["addr"], "dir": d}, mode=0o600)
        r = self.sb.run(["fetchmail", "-f", d + "/fetchmailrc", "-i", d + "/ids", "--pidfile", d + "/pid",
                         "--nosyslog", "--invisible", "-t", "60"], host="cli", timeout=600, env={"HOME": d})
        # 0: mail came; 1: none new.
        if r.returncode not in (0, 1):
            self.log("pop3: fetchmail ended with %d: %s" % (r.returncode,
                                                             r.stdout.decode(errors="replace")[-300:]))
        return r.returncode in (0, 1)

    def new_copies(self):
        out = []
        top = self.sb.path(WORK + "/got")
        for name in sorted(os.listdir(top)):
            if name not in self.seen:
                self.seen.add(name)
                with open(os.path.join(top, name), "rb") as f:
                    mid, digest, infected = soaklib.parse_copy(f.read())
                out.append((mid, digest, infected, False))
        return out


class ImapRig(MailboxRig):
    name = "imap"
    title = "mbsync through tolva_imap from dovecot"
    program = "tolva_imap"
    port, agent_port = 143, 11143

    def client_run(self):
        d = WORK + "/mb"
        os.makedirs(self.sb.path(d), exist_ok=True)
        self.sb.write(WORK + "/mbsyncrc", MBSYNC_RC % {"host": self.srv["addr"], "dir": d})
        r = self.sb.run(["mbsync", "-q", "-c", WORK + "/mbsyncrc", "all"], host="cli", timeout=600,
                        env={"HOME": WORK})
        if r.returncode != 0:
            said = (r.stdout + r.stderr).decode(errors="replace")
            self.log("imap: mbsync ended with %d: %r" % (r.returncode, said.replace(
                "*** IMAP Warning *** Password is being sent in the clear\n", "")[-300:]))
        return r.returncode == 0

    def far_names(self):
        """The far side's UIDs: {uid: id of the message}, from dovecot's
        list of UIDs and file names."""
        out = {}
        try:
            with open(os.path.join(self.sb.path(self.dc.maildir("alice")), "dovecot-uidlist"), "rb") as f:
                lines = f.read().decode(errors="replace").splitlines()[1:]
        except FileNotFoundError:
            return out
        for line in lines:
            t = line.split()
            if t and t[0].isdigit():
                name = t[-1].lstrip(":").split(":2,")[0]
                if name in self.files:
                    out[int(t[0])] = self.files[name]
        return out

    def near_to_far(self):
        """mbsync's state: {near UID: far UID}."""
        out = {}
        try:
            with open(self.sb.path(WORK + "/mb/INBOX/.mbsyncstate"), "rb") as f:
                lines = f.read().decode(errors="replace").splitlines()
        except FileNotFoundError:
            return out
        for line in lines:
            t = line.split()
            if len(t) >= 2 and t[0].isdigit() and t[1].isdigit():
                out[int(t[1])] = int(t[0])
        return out

    def new_copies(self):
        out = []
        far, near = self.far_names(), self.near_to_far()
        for sub in ("new", "cur"):
            top = self.sb.path(WORK + "/mb/INBOX/" + sub)
            if not os.path.isdir(top):
                continue
            for name in sorted(os.listdir(top)):
                base = name.split(":2,")[0]
                if base in self.seen:
                    continue
                self.seen.add(base)
                with open(os.path.join(top, name), "rb") as f:
                    data = f.read()
                mid, digest, infected = soaklib.parse_copy(data)
                m = re.search(r",U=(\d+)", base)
                if NOTICE_SUBJECT in data.split(b"\n\n", 1)[0] and mid is None:
                    mid = far.get(near.get(int(m.group(1)), -1)) if m else None
                    out.append((mid, digest, infected, True))
                else:
                    out.append((mid, digest, infected, False))
        return out


class MailboxPaths:
    """Both mailbox paths at once, each in its own sandbox: their tables."""

    def __init__(self, rnd, log):
        self.rigs = [Pop3Rig(soaklib.new_random(rnd.random()), log), ImapRig(soaklib.new_random(rnd.random()), log)]
        self.sb = None

    def open(self):
        for r in self.rigs:
            r.open()
        self.sb = self.rigs[0].sb
        return self

    def close(self):
        for r in self.rigs:
            r.close()

    def agent_output(self):
        return "\n".join(r.agent_output()[-3000:] for r in self.rigs)

    def soak(self, seconds, sessions, log):
        results = [None] * len(self.rigs)

        def one(i):
            try:
                results[i] = self.rigs[i].soak(seconds, sessions, log)
            except BaseException as e:
                results[i] = e

        threads = [threading.Thread(target=one, args=(i,)) for i in range(len(self.rigs))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for r in results:
            if isinstance(r, BaseException):
                raise r
        return "\n\n".join(r[0] for r in results), [f for r in results for f in r[1]]
