"""The SMTP proxy path: the soak's sender in host cli offers mail to
Postfix in host srv on port 25; the sandbox routes between them and its
nftables redirect hands the connection to tolva_smtp, which relays every
message to Postfix once the daemon has judged it. Postfix delivers into a
Maildir, read back at the end. The agent bounds a scan to 20 s
(timeout_scan): a sending server waits minutes for its reply, but a proxy
that holds every client that long behind a silent daemon serves nobody."""

import os

import rigs
from mailservers import Postfix
from proxytest import transparent_hosts
from sender import Sender, net_of

AGENT_PORT = 10025
SECTION = ('num_proc=2\nnum_thrd=4\nlisten_addr="0.0.0.0"\nlisten_port=%d\ntimeout_scan=20\n'
           'syslog_facility="mail"\nsyslog_class="error:warning"\n' % AGENT_PORT)


class SmtpRig(rigs.Rig):
    name = "smtp"
    title = "tolva_smtp in front of Postfix"
    program = "tolva_smtp"
    section = SECTION
    listen_port = AGENT_PORT

    def __init__(self, rnd, log):
        super().__init__(rnd, log)
        self.pf = None
        self.srv = None

    def open_peers(self):
        _, self.srv = transparent_hosts(self.sb, [25], AGENT_PORT)
        self.pf = Postfix(self.sb, host="srv", users=("bob",), extra="message_size_limit = 20480000\n").start()

    def close_peers(self):
        if self.pf:
            self.pf.stop()

    def sender(self, ledger, sessions):
        return Sender(ledger, net_of(self.sb, "cli"), self.srv["addr"], 25, self.make, sessions=sessions,
                      rnd=self.rnd)

    def settle(self, bound):
        return rigs.wait_quiet("Postfix's queue to empty",
                               lambda: rigs.queue_files(self.sb.path(self.pf.dir + "/queue")), bound)

    def copies(self):
        return rigs.maildir_copies(self.sb.path(os.path.join(self.pf.dir, "mail", "bob")))
