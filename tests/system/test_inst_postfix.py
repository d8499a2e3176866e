"""tolva_inst --mta on Postfix (Debian's postfix package: postconf and its
master.cf): inbound delivery through tolva_mda with procmail as the real
delivery agent, the SMTP content filter through tolva_smtp, each installed
and removed again, and the refusals; a scratch Postfix on the edited files
delivers through the agents, and without them after the removal."""

import contextlib
import os
import re
import unittest

import postfixbox
from instbox import CALLS, InstBox, RECORDER, detail
from proxytest import can_connect, start_agent, stop
from sandbox import needs_peers, wait_for
from wire import EICAR

POSTCONF = "/usr/sbin/postconf"
PROCMAIL_PATH = "/usr/bin/procmail"
MAIN_CF = "compatibility_level = 3.6\nmyhostname = mx.example.org\nmailbox_command =\nhome_mailbox = Maildir/\n"
# A stand-in procmail where Debian puts its own (and in its place, when the
# host has it): the system procmailrc's path is compiled into it.
PROCMAIL = "#!/bin/sh\nexit 0\n\x01/etc/procmailrc\x01\n"
MDA = "/opt/vemora/tolva/bin/tolva_mda"

# The scratch Postfix of the delivery test: queue and data in the sandbox's
# /tmp, smtpd on 127.0.0.1:25, example.net delivered by local(8) to bob's
# home, mail for anywhere else (the bounces) discarded; the package's own
# master.cf with every service out of the chroot (the scratch instance has
# no chroot tree).
DELIVERY_MAIN_CF = MAIN_CF + """queue_directory = /tmp/pf/queue
data_directory = /tmp/pf/data
mydestination = example.net
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
alias_maps =
alias_database =
default_transport = discard
biff = no
setgid_group = postdrop
"""
MASTER_CF_DIST = "/usr/share/postfix/master.cf.dist"
USER, USER_ID, USER_HOME = "bob", "4242", "/tmp/bob"
MAILDIR = USER_HOME + "/Maildir/"
# What the daemon has for the sections beyond the integrator's settings.
DAEMON_DEFAULTS = {"mda": "", "smtp": "num_proc = 1\nnum_thrd = 2\n"}


def unchrooted(master_cf):
    return re.sub(r"^(\S+\s+\S+\s+\S+\s+\S+\s+)y(?=\s)", r"\1n", master_cf, flags=re.M)


def re_text(text):
    """A pattern of the text in which only ".*" stands for anything."""
    return ".*".join(re.escape(part) for part in text.split(".*"))


def cfg_section(cfg, name):
    """The lines of one section of tolva.cfg."""
    out, inside = [], False
    for line in cfg.splitlines(keepends=True):
        if line.startswith("["):
            inside = line.strip() == "[%s]" % name
        elif inside:
            out.append(line)
    return "".join(out)


class ScratchMail:
    """Postfix of an InstBox on /etc/postfix as it stands, its queue in the
    sandbox, and bob's Maildir."""

    def __init__(self, test, b):
        self.t, self.b = test, b

    def check(self):
        r = self.b.run(["sh", "-c", "mkdir -p /tmp/pf/queue /tmp/pf/data && chown postfix /tmp/pf/data && "
                                    "postfix check"])
        self.t.assertEqual(r.returncode, 0, detail(r))
        self.t.assertNotIn(b"warning", r.stderr, detail(r))

    @contextlib.contextmanager
    def running(self):
        r = self.b.run(["postfix", "start"], timeout=60)
        self.t.assertEqual(r.returncode, 0, detail(r))
        try:
            wait_for(lambda: self.b.call(can_connect, 25), 20, "postfix's smtpd")
            yield
        finally:
            self.b.run(["postfix", "stop"], timeout=60)

    def hops(self):
        return [r for r in self.b.daemon.requests() if r["command"] == "HOP"]

    def mailbox(self):
        d = self.b.path(MAILDIR + "new")
        out = []
        for n in sorted(os.listdir(d)) if os.path.isdir(d) else ():
            with open(os.path.join(d, n), "rb") as f:
                out.append(f.read())
        return out

    def deliver(self, subject, body=b"hello\r\n", delivered=True):
        """Sends one message to bob over SMTP and waits for its end: returns
        the log lines of its delivery (through a content filter: of both
        queue files), and checks whether it reached the mailbox."""
        text = b"From: alice@example.org\r\nTo: bob@example.net\r\nSubject: %s\r\n\r\n%s" % (
            subject.encode(), body)
        code, reply = self.b.call(postfixbox._send, 25, "<alice@example.org>", ["<bob@example.net>"], text)
        self.t.assertEqual(code, 250, reply)
        ids, lines = [re.search(r"queued as (\w+)", reply).group(1)], []
        while ids:
            rx = re.compile(r"^%s: to=<bob@example\.net>.* status=" % ids.pop())
            try:
                line = wait_for(lambda: next((l["msg"] for l in self.b.syslog() if rx.search(l["msg"])), None),
                                30, "the end of " + subject)
            except AssertionError as e:
                raise AssertionError("%s\n%s" % (e, self.b.dump())) from None
            lines.append(line)
            m = re.search(r"status=sent \(250 .*queued as (\w+)\)", line)
            if m:
                ids.append(m.group(1))
        # Postfix logs a delivery once the message is in the mailbox.
        found = [m for m in self.mailbox() if b"Subject: " + subject.encode() in m]
        self.t.assertEqual(len(found), 1 if delivered else 0, "\n".join(lines))
        return "\n".join(lines)


@needs_peers(postfix=os.path.exists(POSTCONF))
class TestPostfix(unittest.TestCase):
    def box(self, main_cf=MAIN_CF):
        return InstBox(cfg="", procs=["master"], files={"/etc/postfix/main.cf": main_cf},
                       execs={"/etc/init.d/postfix": RECORDER, "/usr/bin/procmail": PROCMAIL})

    def postconf(self, b, name):
        r = b.run([POSTCONF, "-h", name])
        self.assertEqual(r.returncode, 0, detail(r))
        return r.stdout.decode().rstrip("\n")

    def test_inbound_install_and_removal(self):
        with self.box() as b:
            r = b.inst("--mta", "--hide-commands", input=b"1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertIn("Select MTA install/uninstall:\n1) Postfix inbound install using tolva_mda\n"
                          "2) Postfix contentfilter install using tolva_smtp\n3) quit\n", r.stdout.decode())
            self.assertEqual(self.postconf(b, "mailbox_command"),
                             MDA + ' -d "$USER" -- --recipient="$RECIPIENT" --sender="$SENDER"')
            self.assertIn("\n#tolva orig mboxcmd: \n", b.text("/etc/postfix/main.cf"))
            self.assertEqual(b.text("/etc/procmailrc"), "DEFAULT=$HOME/Maildir/\n")
            self.assertEqual(b.cfg(), '[mda]\nmda_path = "/usr/bin/procmail"\n')
            self.assertEqual(b.calls(), ["/etc/init.d/tolva restart", "/etc/init.d/postfix reload"])
            self.assertIn("etc/postfix/main.cf", b.archived(b.backups()[0]))

            # Installed: only the removal is offered; it restores the empty command.
            r = b.inst("--mta", "--hide-commands", input=b"1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertIn("1) Postfix inbound uninstall\n2) quit\n", r.stdout.decode())
            self.assertEqual(self.postconf(b, "mailbox_command"), "")
            self.assertNotIn("#tolva", b.text("/etc/postfix/main.cf"))
            self.assertEqual(b.calls()[-1], "/etc/init.d/postfix reload")

    def test_inbound_keeps_the_arguments_of_a_previous_command(self):
        with self.box(MAIN_CF.replace("mailbox_command =", 'mailbox_command = procmail -a "$EXTENSION" \\c')) as b:
            r = b.inst("--mta", input=b"1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertEqual(self.postconf(b, "mailbox_command"),
                             MDA + ' -a "$EXTENSION" \\c -- --recipient="$RECIPIENT" --sender="$SENDER"')
            self.assertIn('#tolva orig mboxcmd: procmail -a "$EXTENSION" \\c\n', b.text("/etc/postfix/main.cf"))
            self.assertFalse(b.exists("/etc/procmailrc"))
            r = b.inst("--mta", input=b"1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertEqual(self.postconf(b, "mailbox_command"), 'procmail -a "$EXTENSION" \\c')

    def test_content_filter_install_and_removal(self):
        with self.box() as b:
            master = b.text("/etc/postfix/master.cf")
            r = b.inst("--mta", input=b"2\n")
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertEqual(self.postconf(b, "content_filter"), "smtp:[127.0.0.1]:2526")
            added = b.text("/etc/postfix/master.cf")[len(master):]
            self.assertTrue(added.startswith("localhost:2525 inet  n - n - - smtpd\n  -o content_filter=\n"), added)
            host = b.run(["hostname"]).stdout.decode().strip()
            self.assertIn("  -o myhostname=tolva%s\n" % (host[host.find("."):] if "." in host else ""), added)
            self.assertEqual(b.cfg(), "[smtp]\nagent_enabled = yes\nlisten_addr = localhost\nlisten_port = 2526\n"
                                      "server_addr = localhost\nserver_port = 2525\n")
            # The transparent SMTP proxy is refused while Postfix uses the agent.
            r = b.inst("--smtp", input=b"1\n")
            self.assertEqual(r.returncode, 1, detail(r))
            self.assertIn(b"tolva_smtp already installed as a Postfix contentfilter", r.stderr)

            r = b.inst("--mta", input=b"1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertIn("1) Postfix contentfilter uninstall: ", r.stdout.decode())
            self.assertEqual(b.text("/etc/postfix/master.cf"), master)
            self.assertEqual(self.postconf(b, "content_filter"), "")
            self.assertIn("[smtp]\nagent_enabled = no\n", b.cfg())

    def test_selinux_and_a_transparent_smtp_rule(self):
        with InstBox(cfg="", procs=["master"], files={"/etc/postfix/main.cf": MAIN_CF},
                     execs={"/etc/init.d/postfix": RECORDER, "/usr/bin/procmail": PROCMAIL,
                            "/usr/sbin/selinuxenabled": "#!/bin/sh\nexit 0\n",
                            "/usr/local/sbin/semanage": RECORDER}) as b:
            r = b.run(["iptables", "-t", "nat", "-A", "PREROUTING", "-p", "tcp", "-i", "lo", "--dport", "25", "-j",
                       "REDIRECT", "--to-ports", "2525"])
            self.assertEqual(r.returncode, 0, detail(r))
            r = b.inst("--mta", input=b"1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            out = r.stdout.decode()
            self.assertIn("Postfix inbound install using tolva_mda: Incompatible with SELinux. Disable it for "
                          "resumption.\n", out)
            self.assertIn("Postfix contentfilter install using tolva_smtp: tolva_smtp already installed for "
                          "transparent/outbound SMTP scanning\n", out)
            self.assertNotIn("Select", out)   # nothing left to offer: no menu
            # Without the rule the content filter is offered, with the SELinux port.
            self.assertEqual(b.run(["iptables", "-t", "nat", "-D", "PREROUTING", "1"]).returncode, 0)
            r = b.inst("--mta", input=b"1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertIn("/usr/local/sbin/semanage port -a -t smtp_port_t -p tcp 2525", b.calls())
            self.assertEqual(self.postconf(b, "content_filter"), "smtp:[127.0.0.1]:2526")
            r = b.inst("--mta", input=b"1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertEqual(b.calls()[-1], "/usr/local/sbin/semanage port -d -t smtp_port_t -p tcp 2525")

    @needs_peers(procmail=os.path.exists(PROCMAIL_PATH))
    def test_mail_through_postfix_after_each_install_and_removal(self):
        # A scratch Postfix on the files as the integrator leaves them, each
        # with and without its final newline: the clean message reaches the
        # mailbox through the agent (the daemon scans it), the EICAR one is
        # bounced, and after the removal Postfix delivers without the agent.
        for newline in ("\n", ""):
            with open(MASTER_CF_DIST) as f:
                master_cf = unchrooted(f.read()).rstrip("\n") + newline
            main_cf = DELIVERY_MAIN_CF.rstrip("\n") + newline
            with self.subTest(final_newline=bool(newline)), InstBox(
                    cfg="", procs=["master"], programs=["tolva_mda", "tolva_smtp"],
                    files={"/etc/postfix/main.cf": main_cf, "/etc/postfix/master.cf": master_cf},
                    execs={"/etc/init.d/postfix": RECORDER}) as b:
                d = b.start_daemon()
                r = b.run(["sh", "-c", "echo '{u}:x:{i}:{i}::{h}:/bin/sh' >> /etc/passwd && mkdir -p {h} && "
                           "chown {i}:{i} {h}".format(u=USER, i=USER_ID, h=USER_HOME)])
                self.assertEqual(r.returncode, 0, detail(r))
                mail = ScratchMail(self, b)
                # What Postfix logs of the clean and the EICAR message.
                for choice, name, value, agent, clean, refused in (
                        (b"1\n", "mailbox_command", MDA, "mda", "status=sent (delivered to command: " + MDA,
                         "status=bounced (permission denied)"),
                        (b"2\n", "content_filter", "smtp:[127.0.0.1]:2526", "smtp",
                         "relay=127.0.0.1[127.0.0.1]:2526, .* status=sent (250 .*\n.* relay=local, .* "
                         "status=sent (delivered to maildir)",
                         "relay=127.0.0.1[127.0.0.1]:2526, .* status=bounced (host 127.0.0.1[127.0.0.1] said: "
                         "550 Rejected by TOLVA_SMTP (infected)")):
                    with self.subTest(name=name):
                        r = b.inst("--mta", "--hide-commands", input=choice)
                        self.assertEqual(r.returncode, 0, detail(r))
                        self.assertTrue(self.postconf(b, name).startswith(value), detail(r))
                        self.assertEqual(self.postconf(b, "setgid_group"), "postdrop")   # the last line kept whole
                        mail.check()
                        if name == "content_filter":
                            self.assertIn(master_cf.rstrip("\n")[-200:] + "\nlocalhost:2525 inet",
                                          b.text("/etc/postfix/master.cf"))
                            r = b.run(["postconf", "-M", "localhost:2525/inet"])
                            self.assertIn("smtpd", r.stdout.decode(), detail(r))
                        # The daemon serves the agent the settings the integrator
                        # wrote, over its defaults for the rest of the section.
                        d.write_settings(agent, DAEMON_DEFAULTS[agent] + cfg_section(b.cfg(), agent))
                        smtp = start_agent(b, "tolva_smtp", 2526) if agent == "smtp" else None
                        scans = len(mail.hops())
                        with mail.running():
                            self.assertRegex(mail.deliver("clean via " + agent), re_text(clean))
                            hop = mail.hops()[scans:]
                            self.assertEqual([(h["items"]["client"], h["items"]["user"].split("|")[0])
                                              for h in hop], [(agent, "bob@example.net")], d.requests())
                            self.assertRegex(mail.deliver("EICAR via " + agent, EICAR + b"\r\n", delivered=False),
                                             re_text(refused))
                            self.assertEqual(len(mail.hops()), scans + 2)
                        if smtp is not None:
                            stop(smtp)   # as the agent's restart with agent_enabled = no does

                        # Removed: master.cf is what it was (with its line end),
                        # main.cf has the setting empty again and nothing of ours.
                        r = b.inst("--mta", input=b"1\n")
                        self.assertEqual(r.returncode, 0, detail(r))
                        self.assertEqual(b.text("/etc/postfix/master.cf"),
                                         master_cf + ("\n" if name == "content_filter" and not newline else ""))
                        self.assertEqual(self.postconf(b, name), "")
                        self.assertEqual(self.postconf(b, "setgid_group"), "postdrop")
                        self.assertNotIn("tolva", b.text("/etc/postfix/main.cf"))
                        mail.check()
                        scans = len(mail.hops())
                        with mail.running():
                            self.assertRegex(mail.deliver("direct after " + name),
                                             r"^\w+: to=<bob@example\.net>, relay=local, [^\n]* "
                                             r"status=sent \(delivered to maildir\)$")
                        self.assertEqual(len(mail.hops()), scans)

    def test_symlinked_master_cf_finds_main_cf_beside_the_link(self):
        with open("/etc/postfix/master.cf") as f:
            master_cf = f.read()
        with InstBox(cfg="", procs=["master"], files={"/etc/postfix/main.cf": MAIN_CF,
                                                       "/etc/opt/shared/master.cf": master_cf},
                     execs={"/etc/init.d/postfix": RECORDER, "/usr/bin/procmail": PROCMAIL}) as b:
            r = b.run(["ln", "-sf", "/etc/opt/shared/master.cf", "/etc/postfix/master.cf"])
            self.assertEqual(r.returncode, 0, detail(r))
            r = b.inst("--mta", input=b"2\n")
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertEqual(self.postconf(b, "content_filter"), "smtp:[127.0.0.1]:2526")
            self.assertIn("\nlocalhost:2525 inet", b.text("/etc/opt/shared/master.cf"))   # the link's target
            self.assertEqual(b.run(["readlink", "/etc/postfix/master.cf"]).stdout, b"/etc/opt/shared/master.cf\n")

    def test_another_content_filter_is_left_alone(self):
        with self.box(MAIN_CF + "content_filter = amavis:[127.0.0.1]:10024\n") as b:
            r = b.inst("--mta", "--hide-commands", input=b"2\n")
            self.assertEqual(r.returncode, 0, detail(r))
            out = r.stdout.decode()
            self.assertIn("Postfix contentfilter install using tolva_smtp: Another contentfilter present.\n", out)
            self.assertIn("1) Postfix inbound install using tolva_mda\n2) quit\n", out)
            self.assertEqual(self.postconf(b, "content_filter"), "amavis:[127.0.0.1]:10024")
            self.assertEqual(b.calls(), [])


if __name__ == "__main__":
    unittest.main()
