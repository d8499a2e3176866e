"""tolva_inst --mta on Postfix (Debian's postfix package: postconf and its
master.cf): inbound delivery through tolva_mda with procmail as the real
delivery agent, the SMTP content filter through tolva_smtp, each installed
and removed again, and the refusals."""

import os
import unittest

from instbox import CALLS, InstBox, RECORDER, detail

POSTCONF = "/usr/sbin/postconf"
MAIN_CF = "compatibility_level = 3.6\nmyhostname = mx.example.org\nmailbox_command =\nhome_mailbox = Maildir/\n"
# A stand-in procmail where Debian puts its own (and in its place, when the
# host has it): the system procmailrc's path is compiled into it.
PROCMAIL = "#!/bin/sh\nexit 0\n\x01/etc/procmailrc\x01\n"
MDA = "/opt/vemora/tolva/bin/tolva_mda"


@unittest.skipUnless(os.path.exists(POSTCONF), "postfix is not installed")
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

    def test_files_without_a_final_newline_stay_valid_for_postfix(self):
        # Postfix's own check on the edited files: its queue in the sandbox.
        main_cf = MAIN_CF + "queue_directory = /tmp/pfq\ndata_directory = /tmp/pfd\nsetgid_group = postdrop"
        with open("/etc/postfix/master.cf") as f:
            master_cf = f.read().rstrip("\n")
        with InstBox(cfg="", procs=["master"], files={"/etc/postfix/main.cf": main_cf,
                                                       "/etc/postfix/master.cf": master_cf},
                     execs={"/etc/init.d/postfix": RECORDER, "/usr/bin/procmail": PROCMAIL}) as b:
            def check():
                r = b.run(["sh", "-c", "mkdir -p /tmp/pfq /tmp/pfd && chown postfix /tmp/pfd && postfix check"])
                self.assertEqual(r.returncode, 0, detail(r))
                self.assertNotIn(b"warning", r.stderr, detail(r))

            for choice, name, value in ((b"1\n", "mailbox_command", MDA),
                                        (b"2\n", "content_filter", "smtp:[127.0.0.1]:2526")):
                with self.subTest(name=name):
                    r = b.inst("--mta", "--hide-commands", input=choice)
                    self.assertEqual(r.returncode, 0, detail(r))
                    self.assertTrue(self.postconf(b, name).startswith(value), detail(r))
                    self.assertEqual(self.postconf(b, "setgid_group"), "postdrop")   # the last line kept whole
                    check()
                    if name == "content_filter":
                        self.assertIn(master_cf[-200:] + "\nlocalhost:2525 inet", b.text("/etc/postfix/master.cf"))
                        r = b.run(["postconf", "-M", "localhost:2525/inet"])
                        self.assertIn("smtpd", r.stdout.decode(), detail(r))
                    # Removed: master.cf is what it was (with its line end),
                    # main.cf has the setting empty again and nothing of ours.
                    r = b.inst("--mta", input=b"1\n")
                    self.assertEqual(r.returncode, 0, detail(r))
                    self.assertEqual(b.text("/etc/postfix/master.cf"),
                                     master_cf + ("\n" if name == "content_filter" else ""))
                    self.assertEqual(self.postconf(b, name), "")
                    self.assertEqual(self.postconf(b, "setgid_group"), "postdrop")
                    self.assertNotIn("tolva", b.text("/etc/postfix/main.cf"))
                    check()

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
