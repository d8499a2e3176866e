"""A scratch Postfix instance inside a sandbox (Debian's postfix package):
its own configuration, queue and data directories under /tmp/postfix, smtpd
on 127.0.0.1, mail for example.net delivered by Postfix's virtual(8) into
one Maildir, its log in a file. The host's Postfix, its configuration and
its queue are never touched.

    pf = Postfix(sb, milter="unix:/run/smfi/smfi.sock").start()
    pf.send("<a@example.org>", ["<b@example.net>"], text)  -> (code, reply)
    Postfix(sb, services={2525: "", 2526: "inet:127.0.0.1:2700"})   # one smtpd per port
    Postfix(sb, milter=..., main=["milter_content_timeout = 3s"])     # more main.cf lines
    pf.delivered()    # texts of the delivered messages
    pf.stop()
"""

import os
import smtplib

from sandbox import wait_for

TOP = "/tmp/postfix"
CONF = TOP + "/etc"
MAILDIR = TOP + "/mail/box/"
PORT = 25

MAIN_CF = """compatibility_level = 3.6
queue_directory = {top}/queue
data_directory = {top}/data
mail_owner = postfix
setgid_group = postdrop
myhostname = mx.example.org
mydomain = example.org
myorigin = example.org
mydestination =
local_recipient_maps =
relay_domains =
mynetworks = 127.0.0.0/8
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
smtpd_banner = $myhostname ESMTP
virtual_mailbox_domains = example.net
virtual_mailbox_base = {top}/mail
virtual_mailbox_maps = static:box/
virtual_uid_maps = static:65534
virtual_gid_maps = static:65534
maillog_file = {top}/maillog
maillog_file_prefixes = {top}
non_smtpd_milters =
milter_default_action = tempfail
milter_protocol = 6
smtpd_client_connection_rate_limit = 0
smtpd_client_message_rate_limit = 0
anvil_rate_time_unit = 60s
default_process_limit = {procs}
biff = no
"""

SMTPD = "127.0.0.1:{port} inet n - n - - smtpd\n  -o smtpd_milters={milter}\n"
MASTER_CF = """pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
local     unix  -       n       n       -       -       local
virtual   unix  -       n       n       -       -       virtual
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
"""


class Postfix:
    def __init__(self, sb, milter="", port=PORT, procs=100, services=None, main=()):
        self.sb = sb
        self.main = list(main)
        self.services = dict(services or {port: milter})
        self.port = port if services is None else min(self.services)
        self.procs = procs

    def start(self):
        sb = self.sb
        sb.write(CONF + "/main.cf",
                 MAIN_CF.format(top=TOP, procs=self.procs) + "".join(l + "\n" for l in self.main))
        sb.write(CONF + "/master.cf", "".join(SMTPD.format(port=p, milter=m) for p, m in self.services.items())
                 + MASTER_CF)
        r = sb.run(["sh", "-c", "set -e; mkdir -p {t}/queue {t}/data {t}/mail; chown postfix {t}/data;"
                    "chown nobody {t}/mail; postfix -c {c} check; postfix -c {c} start".format(t=TOP, c=CONF)],
                   timeout=60)
        if r.returncode != 0:
            raise RuntimeError("postfix did not start: %s%s" % (r.stdout.decode(errors="replace"),
                                                                r.stderr.decode(errors="replace")))
        for p in self.services:
            wait_for(lambda: sb.call(_can_connect, p), 20, "postfix's smtpd on port %d" % p)
        return self

    def stop(self):
        self.sb.run(["postfix", "-c", CONF, "stop"], timeout=30)

    def set(self, *settings):
        """postconf -e of the settings, then a reload."""
        r = self.sb.run(["postconf", "-c", CONF, "-e"] + list(settings))
        assert r.returncode == 0, r.stderr
        r = self.sb.run(["postfix", "-c", CONF, "reload"], timeout=30)
        assert r.returncode == 0, r.stderr

    def send(self, sender, rcpts, text, timeout=30, port=None):
        """One message over SMTP: (code, reply text) of the answer to its data."""
        return self.sb.call(_send, port or self.port, sender, rcpts, text, timeout=timeout + 5)

    def delivered(self):
        d = self.sb.path(MAILDIR + "new")
        if not os.path.isdir(d):
            return []
        out = []
        for n in sorted(os.listdir(d)):
            with open(os.path.join(d, n), "rb") as f:
                out.append(f.read().decode(errors="replace"))
        return out

    def wait_delivered(self, n, timeout=20):
        return wait_for(lambda: len(self.delivered()) >= n and self.delivered(), timeout,
                        "%d delivered messages" % n)

    def log(self):
        try:
            return self.sb.read(TOP + "/maillog").decode(errors="replace")
        except FileNotFoundError:
            return ""


def _can_connect(port):
    import socket
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def _send(port, sender, rcpts, text, timeout=30):
    with smtplib.SMTP("127.0.0.1", port, timeout=timeout) as s:
        s.ehlo("client.example")
        code, reply = s.mail(sender)
        if code >= 400:
            return code, reply.decode(errors="replace")
        for r in rcpts:
            code, reply = s.rcpt(r)
            if code >= 400:
                return code, reply.decode(errors="replace")
        code, reply = s.data(text.encode() if isinstance(text, str) else text)
        return code, reply.decode(errors="replace")
