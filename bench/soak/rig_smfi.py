"""The milter path: the soak's sender offers mail to a real Postfix on
127.0.0.1:25, whose smtpd hands every message to tolva_smfi over its Unix
socket; Postfix delivers what it takes into one Maildir, read back at the
end. Postfix gives a milter 20 s for each step (its defaults are minutes)
and defers a message when the milter is not there or fails
(milter_default_action = tempfail), as a site that scans its mail sets it.
tolva_smfi runs with its own defaults: a scan that its mail server gave
up on must let go of what it holds long before its own time-out.

The rig that lets mail through unscanned (the soak's negative control)
sets milter_default_action = accept, and its only fault takes the milter
down for a few seconds."""

import os
import re

import postfixbox
import rigs
from postfixbox import Postfix
from sandbox import wait_for
from sender import Sender, net_of

SOCK = "/run/smfi/smfi.sock"
SECTION = ('smfi_sock_path="unix:%s"\nsyslog_facility="mail"\nsyslog_class="error:warning"\n' % SOCK)
PORT = 2525
POSTFIX_SETTINGS = ("milter_connect_timeout = 20s", "milter_command_timeout = 20s", "milter_content_timeout = 20s",
                    "message_size_limit = 20480000", "smtpd_timeout = 120s")


class SmfiRig(rigs.Rig):
    name = "smfi"
    title = "Postfix with tolva_smfi"
    program = "tolva_smfi"
    section = SECTION
    # libmilter ends on SIGHUP once its sessions are done.
    hup_wait = 30
    procs = 1
    fault_kinds = ("daemon SIGKILL", "daemon silent", "daemon answers cut", "agent SIGKILL", "spool full",
                   "SIGHUP", "SIGTERM and restart")

    def __init__(self, rnd, log, unscanned=False):
        super().__init__(rnd, log)
        self.unscanned = unscanned
        self.pf = None
        if unscanned:
            self.fault_kinds = ("agent SIGKILL",)
            self.fault_hold = (3.0, 5.0)


    def out_path(self):
        return "/run/smfi/agent.out"

    def open_peers(self):
        os.makedirs(self.sb.path("/run/smfi"), exist_ok=True)

    def open(self):
        super().open()
        self.pf = Postfix(self.sb, milter="unix:" + SOCK, port=PORT, procs=100).start()
        settings = list(POSTFIX_SETTINGS)
        if self.unscanned:
            settings.append("milter_default_action = accept")
        self.pf.set(*settings)
        return self

    def close_peers(self):
        if self.pf:
            self.pf.stop()

    def start_agent_wait(self):
        wait_for(lambda: self.agent.poll() is not None or self.sb.exists(SOCK), 20, "the milter's socket")

    def sender(self, ledger, sessions):
        return Sender(ledger, net_of(self.sb), "127.0.0.1", PORT, self.make, sessions=sessions, rnd=self.rnd)

    def settle(self, bound):
        """Postfix has delivered everything it took."""
        return rigs.wait_quiet("Postfix's queue to empty", lambda: rigs.queue_files(
            self.sb.path(postfixbox.TOP + "/queue")), bound)

    def copies(self):
        return rigs.maildir_copies(self.sb.path(postfixbox.MAILDIR))

    def extra_rows(self):
        log = self.pf.log()
        # Postfix gave up on the milter within a message (a step past its
        # time-out) and closed the connection: the agent must let go of the
        # scan under way.
        gave_up = len(re.findall(r"milter unix:%s: can't read \S+ reply packet header: Connection timed out"
                                 % re.escape(SOCK), log))
        return [("steps Postfix gave up on", gave_up)] + super().extra_rows()
