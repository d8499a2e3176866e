"""Scratch instances of the real mail servers that stand behind the mail
proxies in the system tests: dovecot (IMAP and POP3, a passwd-file user and
a Maildir) and Postfix (the SMTP next hop, delivering into Maildirs). Each
lives in its own directory under the sandbox's /run and listens on the
ports a test gives, in the sandbox or in one of its hosts; both start in
seconds and never touch the host's configuration.

    dc = Dovecot(sb, host="srv", users={"alice": "pw"}).start()
    dc.deliver("alice", b"Subject: x\\r\\n\\r\\nbody\\r\\n")
    pf = Postfix(sb, host="srv").start()
    pf.wait_messages("bob", 1)   # -> [bytes of each delivered message]
"""

import grp
import os
import pwd
import socket
import subprocess
import time

import postfixbox
from sandbox import STATE, wait_for
from wire import EICAR

MAIL_UID = 8  # Debian's "mail" user: the owner of every scratch mailbox
MAIL_GID = 8


# Sample messages of the mail proxy tests (CR LF lines).
def multipart(second, encoding="7bit"):
    return (b"From: a@example.org\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
            b"Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
            b"--XX\r\nContent-Type: text/plain\r\n\r\nhello part one\r\n"
            b"--XX\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: " + encoding.encode()
            + b"\r\n\r\n" + second + b"\r\n--XX--\r\n")


CLEAN = (b"From: a@example.org\r\nSubject: clean\r\n\r\nfirst line\r\n.a line that begins with a dot\r\n"
         b"..two dots\r\nlast line\r\n")
INFECTED_BODY = b"From: a@example.org\r\nSubject: plain\r\n\r\n" + EICAR + b"\r\n"
INFECTED_PART = multipart(EICAR)
CLEAN_PARTS = multipart(b"clean attachment data")
# A line that the daemon's cleaning turns into a lone dot, with text after it
# that a receiver must never take for the end of the message or a command.
REWRITTEN = (b"From: a@example.org\r\nSubject: cleaned\r\n\r\nbefore\r\nTOLVA-STANDIN-CLEAN.\r\n"
             b"after the dot\r\n")


def fetchmail_imap(sb, top, addr, user):
    """fetchmail in host cli over IMAP at addr, keeping every message on the
    server and storing each it takes in a file of its own under top: its
    result and the messages in the order it took them. fetchmail takes a
    message as two fetches, RFC822.HEADER and BODY.PEEK[TEXT], and stores
    their sum."""
    os.makedirs(sb.path(top + "/got"), exist_ok=True)
    sb.write(top + "/rc", 'poll %s protocol imap port 143 user "%s" password "pw" no rewrite sslproto ""\n'
             '  keep fetchall mda "cat > $(mktemp %s/got/m.XXXXXXXX)"\n' % (addr, user, top))
    os.chmod(sb.path(top + "/rc"), 0o600)
    r = sb.run(["fetchmail", "-f", top + "/rc", "-i", top + "/ids", "--pidfile", top + "/pid", "--nosyslog",
                "--invisible", "-v", "-t", "20"], host="cli", timeout=90, env={"HOME": top})
    d = sb.path(top + "/got")
    names = sorted(os.listdir(d), key=lambda n: os.stat(os.path.join(d, n)).st_mtime_ns)
    return r, [sb.read(top + "/got/" + n) for n in names]


def _listening(port, addr):
    try:
        socket.create_connection((addr, port), timeout=1).close()
        return True
    except OSError:
        return False


def _wait_listening(sb, proc, ports, host, what, log):
    def up():
        if proc.poll() is not None:
            return "exited"
        return all(sb.call(_listening, p, "127.0.0.1", host=host) for p in ports)
    state = wait_for(up, 20, what + " listening")
    if state == "exited":
        raise RuntimeError("%s exited with %s: %s" % (what, proc.poll(), log()))


def _chown_tree(path):
    for root, dirs, files in os.walk(path):
        os.chown(root, MAIL_UID, MAIL_GID)
        for f in files:
            os.chown(os.path.join(root, f), MAIL_UID, MAIL_GID)


class _Scratch:
    """What both servers share: their logs (files `logs` in their directory)
    and their end."""
    logs = ()

    def log(self):
        out = []
        for name in self.logs + ("stdout",):
            try:
                out.append(self.sb.read(self.dir + "/" + name).decode(errors="replace"))
            except FileNotFoundError:
                pass
        return "\n".join(out)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)


class Dovecot(_Scratch):
    """dovecot serving IMAP and POP3 from Maildirs; tls=True adds a fresh
    self-signed certificate, so that STARTTLS and STLS are offered."""
    logs = ("log",)

    def __init__(self, sb, host=None, users=None, imap_port=143, pop3_port=110, tls=False, extra=""):
        self.sb, self.host = sb, host
        self.users = dict(users or {"alice": "pw"})
        self.imap_port, self.pop3_port = imap_port, pop3_port
        self.tls, self.extra = tls, extra
        self.dir = STATE + "/dovecot"
        self.proc = None
        self._n = 0

    def maildir(self, user):
        return "%s/mail/%s/Maildir" % (self.dir, user)

    def _config(self):
        d = self.dir
        ssl = "ssl = no\n"
        if self.tls:
            ssl = "ssl = yes\nssl_cert = <%s/cert.pem\nssl_key = <%s/key.pem\n" % (d, d)
        return (
            "protocols = imap pop3\nlisten = *\n"
            "base_dir = {d}/run\nstate_dir = {d}/state\n"
            "log_path = {d}/log\ninfo_log_path = {d}/log\n"
            "{ssl}disable_plaintext_auth = no\nauth_mechanisms = plain login\n"
            "mail_location = maildir:~/Maildir\nfirst_valid_uid = {uid}\nfirst_valid_gid = {gid}\n"
            "default_internal_user = dovecot\ndefault_login_user = dovenull\n"
            "passdb {{\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u {d}/users\n}}\n"
            "userdb {{\n  driver = static\n  args = uid={uid} gid={gid} home={d}/mail/%u\n}}\n"
            "service imap-login {{\n  inet_listener imap {{\n    port = {imap}\n  }}\n"
            "  inet_listener imaps {{\n    port = 0\n  }}\n}}\n"
            "service pop3-login {{\n  inet_listener pop3 {{\n    port = {pop3}\n  }}\n"
            "  inet_listener pop3s {{\n    port = 0\n  }}\n}}\n"
            "service anvil {{\n  chroot =\n}}\n"
            "pop3_uidl_format = %08Xu%08Xv\n"
            "{extra}"
        ).format(d=d, ssl=ssl, uid=MAIL_UID, gid=MAIL_GID, imap=self.imap_port, pop3=self.pop3_port,
                 extra=self.extra)

    def start(self):
        d = self.dir
        for sub in ("run", "state", "mail"):
            os.makedirs(self.sb.path(d + "/" + sub), exist_ok=True)
        if self.tls:
            r = self.sb.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                             "-nodes", "-subj", "/CN=mail.example", "-days", "2",
                             "-keyout", d + "/key.pem", "-out", d + "/cert.pem"], timeout=30)
            if r.returncode != 0:
                raise RuntimeError("no certificate: %r" % r.stderr)
        self.sb.write(d + "/users", "".join("%s:{PLAIN}%s\n" % u for u in self.users.items()))
        for user in self.users:
            for sub in ("cur", "new", "tmp"):
                os.makedirs(self.sb.path("%s/%s" % (self.maildir(user), sub)), exist_ok=True)
        _chown_tree(self.sb.path(d + "/mail"))
        self.sb.write(d + "/dovecot.conf", self._config())
        out = open(self.sb.path(d + "/stdout"), "wb")
        try:
            self.proc = self.sb.spawn(["dovecot", "-F", "-c", d + "/dovecot.conf"], stdout=out, stderr=out,
                                      host=self.host)
        finally:
            out.close()
        _wait_listening(self.sb, self.proc, (self.imap_port, self.pop3_port), self.host, "dovecot", self.log)
        return self

    def deliver(self, user, message):
        """Puts a message into the user's Maildir (new/, in order)."""
        self._n += 1
        name = "%d.M%dP1.scratch" % (1000000 + self._n, self._n)
        path = "%s/new/%s" % (self.maildir(user), name)
        self.sb.write(path, message)
        os.chown(self.sb.path(path), MAIL_UID, MAIL_GID)



class MailutilsPop3(_Scratch):
    """GNU mailutils' pop3d serving users of example.org (log in as
    user@example.org) from an mbox each. It reads a command line in 512-byte
    pieces and answers each piece."""
    domain = "example.org"

    def __init__(self, sb, host=None, users=None, port=110):
        self.sb, self.host, self.port = sb, host, port
        self.users = dict(users or {"alice": "pw"})
        self.dir = STATE + "/mailutils"
        self.proc = None

    def inbox(self, user):
        return "%s/home/%s/INBOX" % (self.dir, user)

    def start(self):
        d = self.dir
        os.makedirs(self.sb.path(d + "/pw"), exist_ok=True)
        rows = []
        for user, password in self.users.items():
            os.makedirs(self.sb.path("%s/home/%s" % (d, user)), exist_ok=True)
            self.sb.write(self.inbox(user), b"")
            hashed = subprocess.run(["openssl", "passwd", "-6", password], capture_output=True, check=True)
            rows.append("%s:%s:%d:%d::%s/home/%s:/bin/false\n" % (user, hashed.stdout.decode().strip(), MAIL_UID,
                                                                 MAIL_GID, d, user))
        self.sb.write(d + "/pw/" + self.domain, "".join(rows))
        _chown_tree(self.sb.path(d + "/home"))
        self.sb.write(d + "/pop3d.conf",
                      "mode daemon;\nforeground yes;\nserver 0.0.0.0:%d {\n  single-process no;\n};\n"
                      "auth {\n  authorization virtdomain;\n  authentication generic;\n};\n"
                      "virtdomain {\n  passwd-dir \"%s/pw\";\n};\nlogging {\n  syslog no;\n};\n" % (self.port, d))
        out = open(self.sb.path(d + "/stdout"), "wb")
        try:
            self.proc = self.sb.spawn(["pop3d", "--config-file=" + d + "/pop3d.conf"], stdout=out, stderr=out,
                                      host=self.host)
        finally:
            out.close()
        _wait_listening(self.sb, self.proc, (self.port,), self.host, "pop3d", self.log)
        return self

    def deliver(self, user, message):
        """Appends a message (CR LF lines) to the user's mbox."""
        body = message.replace(b"\r\n", b"\n")
        with open(self.sb.path(self.inbox(user)), "ab") as f:
            f.write(b"From sender@example.org Thu Jan  1 00:00:00 2024\n" + body + b"\n")


# Postfix's daemons (none chrooted: the scratch instance has no chroot
# tree), the same as the milter tests' instance, behind smtpd on every address.
_MASTER_CF = "smtp      inet  n       -       n       -       -       smtpd\n" + postfixbox.MASTER_CF


class Postfix(_Scratch):
    """Postfix accepting mail for the users of one domain on `port` and
    delivering each message into <dir>/mail/<user>/ (a Maildir)."""
    logs = ("maillog",)

    def __init__(self, sb, host=None, port=25, domain="example.net", users=("bob",), extra=""):
        self.sb, self.host, self.port = sb, host, port
        self.domain, self.users, self.extra = domain, list(users), extra
        self.dir = STATE + "/postfix"
        self.proc = None

    def _main_cf(self):
        d = self.dir
        maps = ", ".join("%s@%s=%s/" % (u, self.domain, u) for u in self.users)
        return (
            "compatibility_level = 3.6\n"
            "queue_directory = {d}/queue\ndata_directory = {d}/data\n"
            "mail_owner = postfix\nsetgid_group = postdrop\n"
            "myhostname = mx.{dom}\nmydomain = {dom}\nmydestination =\nmynetworks = 0.0.0.0/0\n"
            "inet_interfaces = all\ninet_protocols = ipv4\n"
            "smtpd_banner = $myhostname ESMTP scratch\n"
            "maillog_file = {d}/maillog\nmaillog_file_prefixes = {d}\n"
            "smtpd_peername_lookup = no\nsmtp_dns_support_level = disabled\n"
            "alias_maps =\nalias_database =\n"
            "virtual_mailbox_domains = {dom}\nvirtual_mailbox_base = {d}/mail\n"
            "virtual_mailbox_maps = inline:{{ {maps} }}\n"
            "virtual_uid_maps = static:{uid}\nvirtual_gid_maps = static:{gid}\nvirtual_minimum_uid = 1\n"
            "smtpd_relay_restrictions = permit_mynetworks, reject\n"
            "queue_run_delay = 1s\nminimal_backoff_time = 1s\nmaximal_backoff_time = 2s\n"
            "{extra}"
        ).format(d=d, dom=self.domain, maps=maps, uid=MAIL_UID, gid=MAIL_GID, extra=self.extra)

    def start(self):
        d = self.dir
        for sub in ("queue", "data", "mail"):
            os.makedirs(self.sb.path(d + "/" + sub), exist_ok=True)
        os.chown(self.sb.path(d + "/data"), _uid("postfix"), -1)
        _chown_tree(self.sb.path(d + "/mail"))
        self.sb.write(d + "/main.cf", self._main_cf())
        self.sb.write(d + "/master.cf", _MASTER_CF)
        # Postfix waits for a configuration written within the last seconds
        # to settle; this one is complete.
        old = time.time() - 60
        for name in ("main.cf", "master.cf"):
            os.utime(self.sb.path(d + "/" + name), (old, old))
        # The queue tree as "postfix check" would make it, without its slow
        # walk over the whole installation.
        postfix, postdrop = _uid("postfix"), _gid("postdrop")
        q = self.sb.path(d + "/queue")
        for name, uid, gid, mode in _QUEUE_DIRS:
            os.makedirs(os.path.join(q, name), exist_ok=True)
            os.chown(os.path.join(q, name), postfix if uid else 0, postdrop if gid else -1)
            os.chmod(os.path.join(q, name), mode)
        out = open(self.sb.path(d + "/stdout"), "wb")
        try:
            self.proc = self.sb.spawn(["/usr/lib/postfix/sbin/master", "-c", d, "-d"], stdout=out, stderr=out,
                                      host=self.host)
        finally:
            out.close()
        _wait_listening(self.sb, self.proc, (self.port,), self.host, "postfix", self.log)
        return self

    def messages(self, user):
        """The messages delivered to user, oldest first."""
        out = []
        for sub in ("new", "cur"):
            base = self.sb.path("%s/mail/%s/%s" % (self.dir, user, sub))
            if os.path.isdir(base):
                for name in os.listdir(base):
                    p = os.path.join(base, name)
                    out.append((os.stat(p).st_mtime_ns, name, p))
        result = []
        for _, _, p in sorted(out):
            with open(p, "rb") as f:
                result.append(f.read())
        return result

    def wait_messages(self, user, n, timeout=20):
        return wait_for(lambda: (lambda m: m if len(m) >= n else None)(self.messages(user)), timeout,
                        "%d messages for %s: %s" % (n, user, self.log()[-2000:]))



def _uid(name):
    return pwd.getpwnam(name).pw_uid


def _gid(name):
    return grp.getgrnam(name).gr_gid


# name, owned by postfix, group postdrop, mode
_QUEUE_DIRS = [
    ("pid", 0, 0, 0o755), ("maildrop", 1, 1, 0o1730), ("public", 1, 1, 0o710), ("private", 1, 0, 0o700),
] + [(n, 1, 0, 0o700) for n in ("active", "bounce", "corrupt", "defer", "deferred", "flush", "hold", "incoming",
                                 "saved", "trace")]
