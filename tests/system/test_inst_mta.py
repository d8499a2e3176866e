"""tolva_inst --mta on mail servers that are not installed here: fake
processes give the detection, fixture configuration files at the real paths
take the scripts' edits, and recording stand-ins take the restarts. Each
integration is installed and removed again; a removal restores the files."""

import re
import unittest

from instbox import CALLS, InstBox, RECORDER, detail

MDA = "/opt/vemora/tolva/bin/tolva_mda"
SYSTEMCTL = {"/usr/bin/systemctl": RECORDER}
PROCMAIL = {"/usr/bin/procmail": "#!/bin/sh\nexit 0\n\x01/etc/procmailrc\x01\n"}


class TestDetection(unittest.TestCase):
    def test_no_mail_server(self):
        with InstBox() as b:
            r = b.inst("--mta")
            self.assertEqual(r.returncode, 1, detail(r))
            self.assertIn(b"error[", r.stderr)
            self.assertIn(b": TOLVA to MTA install/uninstall: No running MTA detected\n", r.stderr)

    def test_first_process_wins_and_inetd_lookups(self):
        # sendmail comes first in the process list: Sendmail, whose queries
        # then fail on the missing sendmail.cf.
        with InstBox(procs=["sendmail", "master"]) as b:
            r = b.inst("--mta")
            self.assertEqual(r.returncode, 1, detail(r))
            self.assertIn(b"No file sendmail.cf in /etc/mail:", r.stderr)
        xinetd = {"/etc/xinetd.conf": "defaults\n{\n}\n",
                  "/etc/xinetd.d/smtp": "service smtp\n{\n\tsocket_type = stream\n\tserver      = /usr/sbin/exim4\n}\n",
                  "/etc/xinetd.d/pop3": "service pop3\n{\n\tserver = /usr/sbin/sendmail\n}\n"}
        inetd = {"/etc/inetd.conf": "# smtp here\nsmtp  stream  tcp  nowait  root  /usr/sbin/exim -bs\n"}
        for procs, files, found in ((["xinetd"], xinetd, b"No file exim4 in "), (["inetd"], inetd, b"No file exim in "),
                                    (["xinetd"], inetd, b"No file exim in ")):
            with InstBox(procs=procs, files=files) as b:
                r = b.inst("--mta")
                self.assertEqual(r.returncode, 1, detail(r))
                self.assertIn(found, r.stderr)


SENDMAIL_CF = ("Mlocal,\t\tP=/usr/lib/sm.bin/mail.local, F=lsDFMAw5:/|@qPSXfmnz9, S=EnvFromSMTP/HdrFromL,\n"
               "\t\tT=DNS/RFC822/X-Unix,\n\t\tA=mail.local -l\n"
               "Mprog,\t\tP=/bin/sh, F=lsDFMoqeu9, A=sh -c $u\n")
SENDMAIL_MC = ("divert(-1)dnl\ninclude(`/usr/share/sendmail/cf/m4/cf.m4')dnl\nOSTYPE(`debian')dnl\n"
               "FEATURE(local_lmtp)dnl\nMAILER(local)dnl\nMAILER(smtp)dnl\n")


def mlocal(b):
    """The local mailer's definition in the box's sendmail.cf."""
    text = b.text("/etc/mail/sendmail.cf")
    return text[text.index("\nMlocal"):text.index("\nMprog")]


class TestSendmail(unittest.TestCase):
    def box(self, cf=SENDMAIL_CF):
        return InstBox(cfg="", procs=["sendmail"], execs=SYSTEMCTL,
                       files={"/etc/mail/sendmail.cf": cf, "/etc/mail/sendmail.mc": SENDMAIL_MC,
                              "/etc/mail/Makefile": "all:\n\t@echo make >> %s\n" % CALLS})

    def test_inbound_with_local_lmtp(self):
        with self.box() as b:
            r = b.inst("--mta", "--hide-commands", input=b"1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertIn("1) Sendmail inbound install using tolva_mda\n"
                          "2) Sendmail contentfilter install using tolva_smfi\n", r.stdout.decode())
            self.assertEqual(b.text("/etc/mail/sendmail.mc"), SENDMAIL_MC.replace(
                "FEATURE(local_lmtp)dnl\nMAILER(local)",
                "dnl tolva commented out: FEATURE(local_lmtp)dnl\n"
                "define(`LOCAL_MAILER_PATH', `%s')dnl\n"
                "define(`LOCAL_MAILER_ARGS', `tolva_mda $u -- --sender $f --recipient $u@$j')dnl\nMAILER(local)" % MDA))
            self.assertEqual(b.cfg(), '[mda]\nmda_path = "/usr/lib/sm.bin/mail.local"\n')
            self.assertEqual(b.calls(), ["/etc/init.d/tolva restart", "make", "/bin/systemctl restart sendmail"])
            self.assertIn("etc/mail/sendmail.mc", b.archived(b.backups()[0]))
            # What the rebuild would have made of it.
            b.write("/etc/mail/sendmail.cf", "Mlocal,\tP=%s, F=lsDFM,\n\tA=tolva_mda $u -- --sender $f\n" % MDA)
            r = b.inst("--mta", "--hide-commands", input=b"1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertIn("1) Sendmail inbound uninstall\n2) quit\n", r.stdout.decode())
            self.assertEqual(b.text("/etc/mail/sendmail.mc"), SENDMAIL_MC)

    def test_local_lmtp_in_both_spellings_rebuilt_by_m4(self):
        # Debian's m4 and Sendmail's configuration kit rebuild sendmail.cf.
        makefile = "all:\n\tm4 sendmail.mc > sendmail.cf\n"
        for feature in ("FEATURE(local_lmtp)", "FEATURE(`local_lmtp')", "FEATURE(`local_lmtp', `/usr/lib/sm.bin/mail.local')"):
            with self.subTest(feature=feature):
                mc = SENDMAIL_MC.replace("FEATURE(local_lmtp)", feature)
                with InstBox(cfg="", procs=["sendmail"], execs=SYSTEMCTL,
                             files={"/etc/mail/sendmail.mc": mc, "/etc/mail/Makefile": makefile}) as b:
                    r = b.run(["make", "-C", "/etc/mail"])
                    self.assertEqual(r.returncode, 0, detail(r))
                    self.assertIn("A=mail.local -l", mlocal(b))
                    r = b.inst("--mta", "--hide-commands", input=b"1\n")
                    self.assertEqual(r.returncode, 0, detail(r))
                    local = mlocal(b)
                    self.assertIn("P=%s," % MDA, local)
                    self.assertIn("A=tolva_mda $u -- --sender $f --recipient $u@$j", local)
                    flags = re.search(r"F=([^,]*)", local).group(1)
                    self.assertNotIn("z", flags)   # no LMTP for the wrapper
                    r = b.inst("--mta", "--hide-commands", input=b"1\n")
                    self.assertEqual(r.returncode, 0, detail(r))
                    self.assertEqual(b.text("/etc/mail/sendmail.mc"), mc)
                    self.assertIn("A=mail.local -l", mlocal(b))

    def test_local_lmtp_with_another_mailer_is_refused(self):
        with self.box(SENDMAIL_CF.replace("P=/usr/lib/sm.bin/mail.local", "P=/usr/bin/procmail")) as b:
            r = b.inst("--mta", "--hide-commands", input=b"2\n")
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertIn("Sendmail inbound install using tolva_mda: Unsupported FEATURE(local_lmtp) in "
                          "/etc/mail/sendmail.mc\n", r.stdout.decode())
            self.assertIn("1) Sendmail contentfilter install using tolva_smfi\n2) quit\n", r.stdout.decode())
            self.assertEqual(b.text("/etc/mail/sendmail.mc"), SENDMAIL_MC)

    def test_milter_install_and_removal(self):
        with self.box() as b:
            r = b.inst("--mta", input=b"2\n")
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertIn("FEATURE(local_lmtp)dnl\nINPUT_MAIL_FILTER(`tolva_smfi', `S=local:/var/run/tolva_smfi.sock, "
                          "F=T, T=S:2m;R:2m;E:5m')dnl\nMAILER(local)dnl\n", b.text("/etc/mail/sendmail.mc"))
            self.assertEqual(b.cfg(), "[smfi]\nagent_enabled = yes\nsmfi_sock_path = /var/run/tolva_smfi.sock\n")
            r = b.inst("--mta", input=b"1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertIn("1) Sendmail contentfilter uninstall: ", r.stdout.decode())
            self.assertEqual(b.text("/etc/mail/sendmail.mc"), SENDMAIL_MC)
            self.assertIn("[smfi]\nagent_enabled = no\n", b.cfg())


ZM_FILES = {
    "/etc/zmailer/zmailer.conf": "MAILBIN=/usr/lib/zmailer\nMAILVAR=/etc/zmailer\n",
    "/etc/zmailer/router.cf": "# router\nlocaldoesdomain=1\nother=2\n",
    "/etc/zmailer/scheduler.conf": ("# scheduler\n*/*\n\tmaxring=20\nlocal/bar\n\tcommand=\"other\"\nlocal/*\n\tmaxta=4\n"
                                    "\tcommand=\"mailbox\"\nsmtp/*\n\tcommand=\"smtp -s\"\n"),
    "/etc/zmailer/sm.conf": "# sm.conf\nlocal\tsSPfn\t/usr/lib/zmailer/mailbox\tmailbox\n",
    "/etc/zmailer/smtpserver.conf": "PARAM maxsize 10000000\n",
}


class TestZmailer(unittest.TestCase):
    def box(self):
        return InstBox(cfg="", procs=["smtpserver"], files=ZM_FILES,
                       execs=dict(PROCMAIL, **{"/etc/init.d/zmailer": RECORDER}))

    def test_inbound_install_and_removal(self):
        with self.box() as b:
            r = b.inst("--mta", input=b"1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            host = b.run(["hostname"]).stdout.decode().strip()
            self.assertEqual(b.text("/etc/zmailer/router.cf"), "# router\n#localdoesdomain=1\nother=2\n")
            self.assertIn('\tcommand="sm -c $channel tolva"\nsmtp/*\n', b.text("/etc/zmailer/scheduler.conf"))
            self.assertTrue(b.text("/etc/zmailer/sm.conf").endswith(
                "mailbox\ntolva\tsSPfn\t%s\ttolva_mda -a $h -d $u -- --sender $g --recipient $u@%s\n" % (MDA, host)))
            self.assertEqual(b.cfg(), '[mda]\nmda_path = "/usr/bin/procmail"\n')
            self.assertEqual(b.calls(), ["/etc/init.d/tolva restart", "/etc/init.d/zmailer restart"])
            # Installed: the second run offers only the removal.
            r = b.inst("--mta", "--hide-commands", input=b"1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertIn("1) ZMailer inbound uninstall\n2) quit\n", r.stdout.decode())
            for path, text in ZM_FILES.items():
                self.assertEqual(b.text(path), text, path)

    def test_content_filter_install_and_removal(self):
        with self.box() as b:
            r = b.inst("--mta", input=b"2\n")
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertEqual(b.text("/etc/zmailer/smtpserver.conf"),
                             ZM_FILES["/etc/zmailer/smtpserver.conf"] +
                             "PARAM contentfilter /opt/vemora/tolva/bin/tolva_zmfi\n")
            r = b.inst("--mta", input=b"1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertIn("1) ZMailer contentfilter uninstall: ", r.stdout.decode())
            self.assertEqual(b.text("/etc/zmailer/smtpserver.conf"), ZM_FILES["/etc/zmailer/smtpserver.conf"])

    def test_other_delivery_program_is_refused(self):
        files = dict(ZM_FILES)
        files["/etc/zmailer/scheduler.conf"] = files["/etc/zmailer/scheduler.conf"].replace('"mailbox"', '"procmail"')
        with InstBox(cfg="", procs=["smtpserver"], files=files, execs=PROCMAIL) as b:
            r = b.inst("--mta", "--hide-commands", input=b"3\n")
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertIn("ZMailer inbound install using tolva_mda: Unsupported local delivery program: procmail\n",
                          r.stdout.decode())


EXIM4 = {"/usr/local/sbin/exim4": ('#!/bin/sh\ncase "$1" in\n-bV) echo "Exim version 4.96 #2 built 09-Sep-2023";;\n'
                                   '-bP) echo "trusted_users = mail:root";;\nesac\n')}
EXIM3 = {"/usr/local/sbin/exim": EXIM4["/usr/local/sbin/exim4"].replace("4.96", "3.36")}
TEMPLATE = ("begin acl\n\nbegin routers\n\ndnslookup:\n  driver = dnslookup\n  transport = remote_smtp\n\n"
            "begin transports\n\nremote_smtp:\n  driver = smtp\n\nbegin retry\n")
EXIM3_CONF = ("primary_hostname = mx\nend\nlocal_delivery:\n  driver = appendfile\nend\nlocaluser:\n"
              "  driver = localuser\n  transport = local_delivery\nend\nlookuphost:\n  driver = lookuphost\nend\n# retry\n")


class TestExim(unittest.TestCase):
    def test_debian_configuration_checked_by_the_real_exim(self):
        # Debian's exim4 and its configuration, unpacked by scripts/setup.
        tree = "/var/lib/tolva-tests/exim4"
        with open(tree + "/etc/exim4/exim4.conf.template") as f:
            template = f.read()
        wrapper = '#!/bin/sh\nexec %s/usr/sbin/exim4 -C /etc/exim4/exim4.conf.template "$@"\n' % tree
        files = {"/etc/exim4/update-exim4.conf.conf": "dc_use_split_config='false'\n",
                 "/etc/exim4/exim4.conf.template": template}
        with InstBox(cfg="", procs=["exim4"], files=files,
                     execs=dict({"/usr/local/sbin/exim4": wrapper}, **SYSTEMCTL)) as b:
            r = b.run(["sh", "-c", "echo 'Debian-exim:x:990:990::/var/spool/exim4:/usr/sbin/nologin' >> /etc/passwd &&"
                       "echo 'Debian-exim:x:990:' >> /etc/group"])
            self.assertEqual(r.returncode, 0, detail(r))

            def exim(*args):
                r = b.run(["/usr/local/sbin/exim4"] + list(args))
                self.assertEqual(r.returncode, 0, detail(r))
                return r.stdout.decode()

            trusted = exim("-bP", "trusted_users").split("=")[1].strip().split(":")[0]
            for choice, kind in ((b"1\n", "inbound"), (b"2\n", "contentfilter")):
                with self.subTest(kind=kind):
                    r = b.inst("--mta", "--hide-commands", input=choice)
                    self.assertEqual(r.returncode, 0, detail(r))
                    self.assertIn("Exim version 4.96", exim("-bV"))
                    router = exim("-bP", "router", "tolva_router")
                    self.assertIn("driver = accept", router)
                    self.assertEqual("domains = +local_domains" in router, kind == "inbound")
                    transport = exim("-bP", "transport", "tolva_transport")
                    self.assertIn("user = %s" % trusted, transport)   # Exim runs no pipe without one
                    self.assertIn("command = %s -oi -oMr tolva-scanned" % MDA, transport)
                    r = b.inst("--mta", "--hide-commands", input=b"1\n")
                    self.assertEqual(r.returncode, 0, detail(r))
                    self.assertEqual(b.text("/etc/exim4/exim4.conf.template"), template)   # nothing left, no blank line
                    self.assertIn("Exim version 4.96", exim("-bV"))

    def test_exim4_split_configuration(self):
        files = {"/etc/exim4/update-exim4.conf.conf": "dc_use_split_config='true'\n",
                 "/etc/exim4/conf.d/router/00_header": "# routers\n",
                 "/etc/exim4/conf.d/transport/00_header": "# transports\n"}
        with InstBox(cfg="", procs=["exim4"], files=files, execs=dict(EXIM4, **SYSTEMCTL)) as b:
            r = b.inst("--mta", input=b"1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            router = b.text("/etc/exim4/conf.d/router/01_tolva_router")
            self.assertEqual(router, "tolva_router:\n  driver = accept\n  domains = +local_domains\n  condition = "
                                     "\"${if eq {$received_protocol}{tolva-scanned} {0}{1}}\"\n  transport = "
                                     "tolva_transport\n  verify = false\n")
            transport = b.text("/etc/exim4/conf.d/transport/30_tolva_transport")
            self.assertIn("  command = %s -oi -oMr tolva-scanned $local_part@$domain -- " % MDA, transport)
            self.assertTrue(transport.endswith("\n  user = mail\n"), transport)   # the first trusted user
            self.assertEqual(b.cfg(), '[mda]\nmda_path = "/usr/local/sbin/exim4"\n')
            self.assertEqual(b.calls(), ["/etc/init.d/tolva restart", "/bin/systemctl restart exim4"])
            r = b.inst("--mta", "--hide-commands", input=b"1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertIn("1) Exim inbound uninstall\n2) quit\n", r.stdout.decode())
            self.assertFalse(b.exists("/etc/exim4/conf.d/router/01_tolva_router"))
            self.assertFalse(b.exists("/etc/exim4/conf.d/transport/30_tolva_transport"))

    def test_exim4_template_content_filter(self):
        files = {"/etc/exim4/update-exim4.conf.conf": "dc_use_split_config='false'\n",
                 "/etc/exim4/exim4.conf.template": TEMPLATE}
        with InstBox(cfg="", procs=["exim4"], files=files, execs=dict(EXIM4, **SYSTEMCTL)) as b:
            r = b.inst("--mta", input=b"2\n")
            self.assertEqual(r.returncode, 0, detail(r))
            text = b.text("/etc/exim4/exim4.conf.template")
            self.assertIn("begin routers\ntolva_router:\n  driver = accept\n  condition = ", text)
            self.assertIn("begin transports\ntolva_transport:\n  driver = pipe\n", text)
            r = b.inst("--mta", "--hide-commands", input=b"1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertIn("1) Exim contentfilter uninstall\n2) quit\n", r.stdout.decode())
            self.assertEqual(b.text("/etc/exim4/exim4.conf.template"), TEMPLATE)   # not a blank line more

    def test_exim3_install_removal_and_unrecognized_changes(self):
        with InstBox(cfg="", procs=["exim"], files={"/etc/exim/exim.conf": EXIM3_CONF},
                     execs=dict(EXIM3, **SYSTEMCTL)) as b:
            r = b.inst("--mta", input=b"2\n")
            self.assertEqual(r.returncode, 0, detail(r))
            text = b.text("/etc/exim/exim.conf")
            self.assertIn("\nend\ntolva_transport:\n  driver = pipe\n", text)
            self.assertIn("  user = mail\nlocal_delivery:", text)
            self.assertIn("\nend\ntolva_director:\n  driver = smartuser\n", text)
            self.assertIn("\nend\ntolva_router:\n  driver = domainlist\n", text)
            self.assertEqual(b.calls()[-1], "/bin/systemctl restart exim")
            # A hand edit that the removal cannot place stops it.
            b.write("/etc/exim/exim.conf", text.replace("tolva_director:", "my_director:"))
            r = b.inst("--mta")
            self.assertEqual(r.returncode, 1, detail(r))
            self.assertIn(b"Unrecognized changes in file /etc/exim/exim.conf", r.stderr)
            b.write("/etc/exim/exim.conf", text)
            r = b.inst("--mta", input=b"1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertEqual(b.text("/etc/exim/exim.conf"), EXIM3_CONF)

    def test_unsupported_version(self):
        exim = {"/usr/local/sbin/exim": EXIM3["/usr/local/sbin/exim"].replace("3.36", "5.1")}
        with InstBox(cfg="", procs=["exim"], files={"/etc/exim/exim.conf": EXIM3_CONF}, execs=exim) as b:
            r = b.inst("--mta")
            self.assertEqual(r.returncode, 1, detail(r))
            self.assertIn(b"Unsupported exim version: 5", r.stderr)


GWIA_CFG = "/opt/novell/groupwise/agents/share/gwia.cfg"


class TestGwia(unittest.TestCase):
    def test_install_and_removal(self):
        files = {GWIA_CFG: "/home-/var/gw\n", "/var/spool/.tolva-inst-overlay": ""}
        with InstBox(cfg="[gwia]\nagent_enabled = no\n", procs=["gwia"], files=files, execs=SYSTEMCTL) as b:
            r = b.inst("--mta", "--hide-commands", input=b"1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertIn("1) GWIA contentfilter install using tolva_gwia\n2) quit\n", r.stdout.decode())
            self.assertEqual(b.text(GWIA_CFG), "/home-/var/gw\n--dhome /var/spool/gwia/queues\n"
                                               "--smtphome /var/spool/gwia/tolva\n")
            self.assertTrue(b.exists("/var/spool/gwia/tolva") and b.exists("/var/spool/gwia/queues"))
            self.assertEqual(b.cfg(), '[gwia]\nagent_enabled = yes\ngwia_smtphome = "/var/spool/gwia/tolva"\n'
                                      'gwia_dhome = "/var/spool/gwia/queues"\n')
            self.assertEqual(b.calls(), ["/bin/systemctl restart grpwise", "/etc/init.d/tolva restart"])
            r = b.inst("--mta", input=b"1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertIn("Check these directories, because they can contain mails:\n\t/var/spool/gwia/tolva\n"
                          "\t/var/spool/gwia/queues\n", r.stdout.decode())
            self.assertEqual(b.text(GWIA_CFG), "/home-/var/gw\n")
            self.assertEqual(b.cfg(), "[gwia]\nagent_enabled = no\n")

    def test_removal_takes_the_lines_it_added(self):
        # Only one of the two lines: not installed; the installation appends
        # both, and the removal takes those two, not the first one.
        files = {GWIA_CFG: "--smtphome /old\n", "/var/spool/.tolva-inst-overlay": ""}
        with InstBox(cfg="[gwia]\nagent_enabled = no\n", procs=["gwia"], files=files, execs=SYSTEMCTL) as b:
            r = b.inst("--mta", input=b"1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertEqual(b.text(GWIA_CFG), "--smtphome /old\n--dhome /var/spool/gwia/queues\n"
                                               "--smtphome /var/spool/gwia/tolva\n")
            r = b.inst("--mta", input=b"1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertIn("GWIA contentfilter uninstall", r.stdout.decode())
            self.assertEqual(b.text(GWIA_CFG), "--smtphome /old\n")

    def test_one_line_or_switched_off_counts_as_not_installed(self):
        for cfg, text in (("[gwia]\nagent_enabled = yes\n", "--smtphome /x\n"),
                          ("[gwia]\nagent_enabled = no\n", "--smtphome /x\n--dhome /y\n")):
            with InstBox(cfg=cfg, procs=["gwia"], files={GWIA_CFG: text}, execs=SYSTEMCTL) as b:
                r = b.inst("--mta", "--hide-commands", input=b"2\n")
                self.assertEqual(r.returncode, 0, detail(r))
                self.assertIn("1) GWIA contentfilter install using tolva_gwia\n2) quit\n", r.stdout.decode())


QMAIL_START = '#!/bin/sh\nfor a; do echo "arg:$a"; done >> %s\n' % CALLS


class TestQmail(unittest.TestCase):
    def box(self):
        return InstBox(cfg="", procs=["tcpserver"],
                       execs={"/usr/sbin/qmail-start": QMAIL_START, "/usr/sbin/qmail-queue": "#!/bin/sh\n",
                              "/etc/init.d/qmail": RECORDER})

    def test_inbound_install_and_removal(self):
        with self.box() as b:
            r = b.inst("--mta", input=b"1\n", timeout=60)
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertEqual(b.cfg(), '[mda]\nmda_path = "/usr/sbin/qmail-tolva_mda"\n')
            self.assertEqual(b.calls(), ["/etc/init.d/tolva restart", "/etc/init.d/qmail stop",
                                         "/etc/init.d/qmail start"])
            # qmail-start now starts the real one with a pipe through tolva_mda.
            r = b.run(["/usr/sbin/qmail-start", "./Maildir/", "splogger", "qmail"])
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertEqual(b.calls()[3:], ["arg:|%s './Maildir/' -- --sender=\"$SENDER\" "
                                             "--recipient=\"$RECIPIENT\"" % MDA, "arg:splogger", "arg:qmail"])
            self.assertIn('exec qmail-local -- "$USER" "$HOME" "$LOCAL" "" "$EXT" "$HOST" "$SENDER" "$1"\n',
                          b.text("/usr/sbin/qmail-tolva_mda"))
            r = b.inst("--mta", "--hide-commands", input=b"1\n", timeout=60)
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertIn("1) Qmail inbound uninstall\n2) quit\n", r.stdout.decode())
            self.assertEqual(b.text("/usr/sbin/qmail-start"), QMAIL_START)
            self.assertFalse(b.exists("/usr/sbin/qmail-start.tolva") or b.exists("/usr/sbin/qmail-tolva_mda"))

    def test_content_filter_install_and_removal(self):
        with self.box() as b:
            r = b.inst("--mta", input=b"2\n")
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertEqual(b.run(["readlink", "/usr/sbin/qmail-queue"]).stdout.decode().strip(), MDA)
            self.assertEqual(b.text("/usr/sbin/qmail-queue.tolva"), "#!/bin/sh\n")
            self.assertEqual(b.cfg(), '[mda]\nmda_path = "/usr/sbin/qmail-queue.tolva"\n')
            r = b.inst("--mta", input=b"1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertEqual(b.text("/usr/sbin/qmail-queue"), "#!/bin/sh\n")
            self.assertFalse(b.exists("/usr/sbin/qmail-queue.tolva"))


if __name__ == "__main__":
    unittest.main()
