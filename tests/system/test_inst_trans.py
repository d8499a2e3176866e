"""tolva_inst --http/--smtp: the transparent proxy scripts switch the agent
on or off through the settings tool and print the packet-filter command,
which they never run; interface names reach the printed command quoted."""

import unittest

from instbox import CALLS, InstBox, detail

NO_RULES = "#!/bin/sh\necho \"iptables $*\" >> %s\necho 'Chain PREROUTING (policy ACCEPT)'\n" % CALLS
ONE_RULE = NO_RULES + ("echo 'num  target     prot opt source               destination'\n"
                       "echo '3    REDIRECT   tcp  --  0.0.0.0/0            0.0.0.0/0            "
                       "tcp dpt:80 redir ports 8080'\n")
ADD = "Add this firewall rule at the correct place and ensure it gets loaded on reboot: "


class TestTransparent(unittest.TestCase):
    def test_install_prints_the_rule_and_removal_prints_its_deletion(self):
        with InstBox(cfg="", execs={"/usr/local/sbin/iptables": NO_RULES}) as b:
            h = b.add_host("h1")
            r = b.inst("--http", input=b"1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            out = r.stdout.decode()
            self.assertIn("Select HTTP install/uninstall:\n1) Transparent HTTP protocol scan install using tolva_http: ",
                          out)
            self.assertTrue(out.endswith(ADD + "iptables -t nat -A PREROUTING -p tcp -i v-h1 --dport 80 -j REDIRECT "
                                         "--to-ports 8080\n"), out)
            self.assertEqual(b.cfg(), "[http]\nagent_enabled = yes\nlisten_addr = %s\nlisten_port = 8080\n" % h["local"])
            # The packet filter was only listed, never changed.
            self.assertEqual([c for c in b.calls() if c.startswith("iptables")],
                             ["iptables -t nat -L PREROUTING -n --line-numbers"])

            b.write("/usr/local/sbin/iptables", ONE_RULE, mode=0o755)
            r = b.inst("--http", input=b"1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            out = r.stdout.decode()
            self.assertIn("1) Transparent HTTP protocol scan uninstall: ", out)
            self.assertTrue(out.endswith("Delete this firewall rule and ensure it does not get loaded on reboot: "
                                         "iptables -t nat -D PREROUTING 3\n"), out)
            self.assertIn("[http]\nagent_enabled = no\n", b.cfg())
            self.assertEqual(b.calls().count("/etc/init.d/tolva restart"), 2)

    def test_interface_name_with_shell_characters(self):
        name = "x'$(id>p)\\c`id`"   # 15 characters, the longest name
        with InstBox(cfg="", execs={"/usr/local/sbin/iptables": NO_RULES}) as b:
            r = b.run(["sh", "-c", 'ip link add "$1" type veth peer name pb && ip addr add 10.9.9.1/24 dev "$1"',
                       "sh", name])
            self.assertEqual(r.returncode, 0, detail(r))
            r = b.inst("--ftp", input=b"1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            self.assertTrue(r.stdout.decode().endswith(
                ADD + "iptables -t nat -A PREROUTING -p tcp -i 'x'\\''$(id>p)\\c`id`' --dport 21 -j REDIRECT "
                "--to-ports 2121\n"), detail(r))
            self.assertFalse(b.exists("/p"))
            self.assertIn("listen_addr = 10.9.9.1\nlisten_port = 2121\n", b.cfg())

    def test_no_interface_gives_an_empty_script(self):
        with InstBox(cfg="", execs={"/usr/local/sbin/iptables": NO_RULES}) as b:
            for command in ("--http", "--pop3", "--imap"):
                r = b.inst(command, input=b"1\n")
                self.assertEqual((r.returncode, r.stdout), (0, b""), detail(r))
            self.assertEqual(b.cfg(), "")


if __name__ == "__main__":
    unittest.main()
