"""tolva_inst --http/--smtp: the transparent proxy scripts switch the agent
on or off through the settings tool and print the packet-filter command,
which they never run; interface names reach the printed command quoted."""

import unittest

from instbox import InstBox, detail

ADD = "Add this firewall rule at the correct place and ensure it gets loaded on reboot: "
DELETE = "Delete this firewall rule and ensure it does not get loaded on reboot: "
# Debian's iptables (scripts/setup) in the sandbox's own network namespace.
UNRELATED = "iptables -t nat -A PREROUTING -p udp --dport 53 -j REDIRECT --to-ports 5353"


def rules(b):
    r = b.run(["iptables", "-t", "nat", "-S", "PREROUTING"])
    assert r.returncode == 0, detail(r)
    return r.stdout.decode().splitlines()


def run_printed(b, out, label):
    """Runs the command the script printed after label: the user's step."""
    command = out[out.rindex(label) + len(label):].strip()
    r = b.run(["sh", "-c", command])
    assert r.returncode == 0, detail(r)


class TestTransparent(unittest.TestCase):
    def test_printed_rule_loads_is_found_again_and_its_printed_deletion_removes_it(self):
        with InstBox(cfg="") as b:
            h = b.add_host("h1")
            self.assertEqual(b.run(["sh", "-c", UNRELATED]).returncode, 0)
            before = rules(b)
            r = b.inst("--http", input=b"1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            out = r.stdout.decode()
            self.assertIn("Select HTTP install/uninstall:\n1) Transparent HTTP protocol scan install using tolva_http: ",
                          out)
            self.assertTrue(out.endswith(ADD + "iptables -t nat -A PREROUTING -p tcp -i v-h1 --dport 80 -j REDIRECT "
                                         "--to-ports 8080\n"), out)
            self.assertEqual(b.cfg(), "[http]\nagent_enabled = yes\nlisten_addr = %s\nlisten_port = 8080\n" % h["local"])
            self.assertEqual(rules(b), before)   # the packet filter is never changed by the script

            run_printed(b, out, ADD)
            self.assertEqual(len(rules(b)), len(before) + 1)
            # Found again: a second run offers only the removal, with the rule's number.
            r = b.inst("--http", input=b"1\n")
            self.assertEqual(r.returncode, 0, detail(r))
            out = r.stdout.decode()
            self.assertIn("1) Transparent HTTP protocol scan uninstall: ", out)
            self.assertTrue(out.endswith(DELETE + "iptables -t nat -D PREROUTING 2\n"), out)
            self.assertIn("[http]\nagent_enabled = no\n", b.cfg())
            self.assertEqual(b.calls().count("/etc/init.d/tolva restart"), 2)
            run_printed(b, out, DELETE)
            self.assertEqual(rules(b), before)
            # A rule of another port pair is not taken for it.
            self.assertEqual(b.run(["sh", "-c", "iptables -t nat -A PREROUTING -p tcp --dport 8080 -j REDIRECT "
                                    "--to-ports 80"]).returncode, 0)
            r = b.inst("--http", input=b"1\n")
            self.assertIn("1) Transparent HTTP protocol scan install using tolva_http: ", r.stdout.decode())

    def test_interface_name_with_shell_characters(self):
        name = "x'$(id>p)\\c`id`"   # 15 characters, the longest name
        with InstBox(cfg="") as b:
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
        with InstBox(cfg="") as b:
            for command in ("--http", "--pop3", "--imap"):
                r = b.inst(command, input=b"1\n")
                self.assertEqual((r.returncode, r.stdout), (0, b""), detail(r))
            self.assertEqual(b.cfg(), "")


if __name__ == "__main__":
    unittest.main()
