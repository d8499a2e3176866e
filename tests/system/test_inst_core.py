"""tolva_inst end to end: the command line, the ICAP switch through the
settings tool and the daemon's configuration dump, menus left with quit,
failures of a query and of the script."""

import unittest

from instbox import InstBox, detail


class TestInstCommandLine(unittest.TestCase):
    def test_usage_help_and_bad_usage(self):
        with InstBox() as b:
            r = b.inst()
            self.assertEqual(r.returncode, 64, detail(r))
            self.assertIn(b"Usage: tolva_inst [OPTIONS..] [COMMAND]", r.stdout)
            for args in (["--bogus"], ["word"], ["--icap=x"]):
                r = b.inst(*args)
                self.assertEqual(r.returncode, 64, detail(r))
            # The last command counts.
            r = b.inst("--http", "--mta")
            self.assertEqual(r.returncode, 1, detail(r))
            self.assertIn(b"TOLVA to MTA install/uninstall: No running MTA detected", r.stderr)
            r = b.inst("--help")
            self.assertEqual(r.returncode, 0, detail(r))
            for word in (b"--mta", b"--http", b"--smtp", b"--icap", b"--hide-commands", b"TOLVA system integrator"):
                self.assertIn(word, r.stdout)


class TestIcapSwitch(unittest.TestCase):
    def test_switch_on_then_off(self):
        with InstBox(cfg="[icap]\nagent_enabled = no\nlisten_port = 1344\n") as b:
            h = b.add_host("h1")
            r = b.inst("--icap", input=b"1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            out = r.stdout.decode()
            self.assertIn("Select ICAP install/uninstall:\n1) ICAP server install: b=$(umask 077; ", out)
            self.assertIn("2) quit\nYour selection (1-2): ", out)
            self.assertIn("agent_enabled = yes\nlisten_port = 1344\nlisten_addr = %s\n" % h["local"], b.cfg())
            self.assertEqual(b.calls(), ["/etc/init.d/tolva restart"])
            backups = b.backups()
            self.assertEqual(len(backups), 1)
            self.assertIn("etc/opt/vemora/tolva/tolva.cfg", b.archived(backups[0]))

            r = b.inst("--icap", "--hide-commands", input=b"1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertIn("1) ICAP server uninstall\n2) quit\n", r.stdout.decode())
            self.assertNotIn("tar cf", r.stdout.decode())
            self.assertEqual(len(b.backups()), 2)   # the second, in the same second or not, has its own
            self.assertIn("[icap]\nagent_enabled = no\n", b.cfg())
            self.assertEqual(len(b.calls()), 2)

    def test_interface_menu_with_two_interfaces(self):
        with InstBox(cfg="[icap]\nagent_enabled = no\n") as b:
            h1, h2 = b.add_host("h1"), b.add_host("h2")
            r = b.inst("--icap", "--hide-commands", input=b"2\n1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            out = r.stdout.decode()
            # The interface menu always shows its values; the hide flag is for scripts.
            self.assertIn("Select local network interface:\n1) v-h1 (%s): v-h1 %s\n2) v-h2 (%s): v-h2 %s\n3) quit\n"
                          % (h1["local"], h1["local"], h2["local"], h2["local"]), out)
            self.assertIn("Select ICAP install/uninstall:\n1) ICAP server install\n2) quit\n", out)
            self.assertIn("listen_addr = %s\n" % h2["local"], b.cfg())

    def test_quit_end_of_input_and_no_interface_change_nothing(self):
        cfg = "[icap]\nagent_enabled = no\n"
        with InstBox(cfg=cfg) as b:
            # Only the loopback interface: nothing can be installed.
            r = b.inst("--icap", input=b"1\n")
            self.assertEqual((r.returncode, r.stdout), (0, b""), detail(r))
            b.add_host("h1")
            for answer in (b"2\n", b"", b"\n", b"x\n"):
                r = b.inst("--icap", input=answer)
                self.assertEqual(r.returncode, 0, detail(r))
                self.assertIn(b"Your selection (1-2): ", r.stdout)
            self.assertEqual(b.cfg(), cfg)
            self.assertEqual(b.calls(), [])
            self.assertEqual(b.backups(), [])

    def test_failed_query_and_failed_script(self):
        with InstBox(cfg=None) as b:
            b.add_host("h1")
            r = b.inst("--icap", input=b"1\n")
            self.assertEqual(r.returncode, 1, detail(r))
            self.assertIn(b"ICAP server install/uninstall: tolva_daemon: cannot read /etc/opt/vemora/tolva/tolva.cfg",
                          r.stderr)
        with InstBox(cfg="[icap]\n", execs={"/etc/init.d/tolva": "#!/bin/sh\nexit 5\n"}) as b:
            b.add_host("h1")
            r = b.inst("--icap", input=b"1\n")
            self.assertEqual(r.returncode, 5, detail(r))


if __name__ == "__main__":
    unittest.main()
