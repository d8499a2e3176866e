"""How the agents take their settings section and their listening socket,
as an admin meets it: a value that a key's row refuses (a boolean written 1
or "yes", a size with a unit the numbers do not know, a fraction) ends the
agent with status 64 naming that key and value on standard error, wherever
the line stands in the section and whatever the later lines; booleans
written true and false load as yes and no; a value out of its key's range,
a missing key, a syslog facility that is none and the milter's socket
settings are named with the line and what the key takes; a misspelt key is
warned about by name; comments and blank lines are allowed; a listening
socket that cannot be had is named on standard error with its cause."""

import os
import re
import unittest

from agentbox import can_connect, section_text, serving
from http_agent import BASE_SETTINGS as HTTP
from icap_agent import BASE_SETTINGS as ICAP
from sandbox import OPT_BIN, Sandbox, wait_for

SMTP = {
    "num_proc": "1",
    "num_thrd": "2",
    "listen_addr": '"127.0.0.1"',
    "listen_port": "2525",
    "syslog_facility": '"none"',
}


def lines(base, key, value, at):
    """The section with key = value inserted before line number at (None:
    as the last line)."""
    items = [(k, v) for k, v in base.items() if k != key]
    items.insert(len(items) if at is None else at, (key, value))
    return "".join("%s = %s\n" % kv for kv in items)


class TestRefusedValues(unittest.TestCase):
    def test_refused_value_exits_64_naming_its_key_and_value(self):
        cases = [
            # agent, section, base settings, key, value, line, what the key takes
            ("tolva_http", "http", HTTP, "scan_obj_max_size", "10MB", None, 'scan_obj_max_size = "10MB"', "a number"),
            ("tolva_http", "http", HTTP, "transfer_delay", "2.5", 2, 'transfer_delay = "2.5"', "a number"),
            ("tolva_http", "http", HTTP, "lt_intermediate_scan_enabled", "1", 3,
             "lt_intermediate_scan_enabled = 1", "yes or no"),
            ("tolva_http", "http", HTTP, "partial_transfer_enabled", '"yes"', 0,
             'partial_transfer_enabled = "yes"', "yes or no"),
            ("tolva_http", "http", HTTP, "scan_obj_max_size_accepted", "on", 4,
             'scan_obj_max_size_accepted = "on"', "yes or no"),
            ("tolva_http", "http", HTTP, "listen_addr", "5", 1, "listen_addr = 5", "a text"),
            ("tolva_smtp", "smtp", SMTP, "add_header_xvirus", "1", 1, "add_header_xvirus = 1", "yes or no"),
            ("tolva_cli", "cli", {"syslog_facility": '"none"'}, "subdir", "on", 0, 'subdir = "on"', "yes or no"),
        ]
        for agent, section, base, key, value, at, shown, takes in cases:
            with self.subTest(agent=agent, key=key, value=value):
                with Sandbox(programs=[agent]) as sb:
                    sb.start_daemon(settings={section: lines(base, key, value, at)})
                    argv = [OPT_BIN + "/" + agent] + (["/etc/hostname"] if agent == "tolva_cli" else [])
                    r = sb.run(argv, timeout=30)
                    err = r.stderr.decode()
                    self.assertEqual(r.returncode, 64, err)
                    self.assertEqual(
                        [l.split(": ", 1)[1] for l in err.splitlines() if l.startswith("error[")],
                        ["Invalid value of parameter %s in section %s: %s (the setting takes %s)"
                         % (key, section, shown, takes)])
                    # Nothing was scanned or listened to on a section that did not load whole.
                    self.assertEqual([q for q in sb.daemon.requests() if q["command"] != "GSET"], [])


def error_lines(stderr):
    return [l.split(": ", 1)[1] for l in stderr.decode().splitlines() if l.startswith("error[")]


SMFI = {"smfi_sock_path": '"unix:/run/milter.sock"', "syslog_facility": '"none"'}
FACILITIES = ("a syslog facility (kern, user, mail, daemon, auth, syslog, lpr, news, uucp, cron, local0 to local7) "
              "or none")


class TestStartupRefusals(unittest.TestCase):
    def test_each_refusal_names_key_value_and_what_the_key_takes(self):
        invalid = "Invalid value of parameter %s in section %s: %s (the setting takes %s)"
        missing = "Missing parameter %s in section %s (the setting takes %s)"
        cases = [
            # agent, section, base, overrides, status, the error lines on standard error
            ("tolva_http", "http", HTTP, {"num_proc": "-3"}, 64,
             [invalid % ("num_proc", "http", "num_proc = -3", "a number of processes, 1 or more")]),
            ("tolva_http", "http", HTTP, {"num_thrd": "99"}, 64,
             [invalid % ("num_thrd", "http", "num_thrd = 99", "a number of threads from 1 to 51")]),
            ("tolva_http", "http", HTTP, {"listen_port": "0"}, 64,
             [invalid % ("listen_port", "http", "listen_port = 0", "a port number from 1 to 65535")]),
            ("tolva_icap", "icap", ICAP, {"listen_addr": None}, 64,
             [missing % ("listen_addr", "icap", "an address or host name to listen on")]),
            ("tolva_http", "http", HTTP, {"listen_addr": '""'}, 64,
             [invalid % ("listen_addr", "http", 'listen_addr = ""', "an address or host name to listen on")]),
            ("tolva_smtp", "smtp", SMTP, {"num_proc": None}, 64,
             [missing % ("num_proc", "smtp", "a number of processes, 1 or more")]),
            ("tolva_http", "http", HTTP, {"http_template_notscanned": None}, 64,
             [missing % ("http_template_notscanned", "http", "the text of a page (%log% stands for the scan's log)")]),
            ("tolva_http", "http", HTTP, {"timeout_scan": "0"}, 64,
             [invalid % ("timeout_scan", "http", "timeout_scan = 0", "a number of seconds from 1 to 2147483647")]),
            # A facility that is none would leave an agent under the daemon
            # logging nowhere at all.
            ("tolva_http", "http", HTTP, {"syslog_facility": '"deamon"'}, 64,
             [invalid % ("syslog_facility", "http", 'syslog_facility = "deamon"', FACILITIES)]),
            ("tolva_smfi", "smfi", SMFI, {"syslog_facility": '"deamon"'}, 64,
             [invalid % ("syslog_facility", "smfi", 'syslog_facility = "deamon"', FACILITIES)]),
            ("tolva_smfi", "smfi", SMFI, {"smfi_sock_user": '"nosuchuser"'}, 64,
             [invalid % ("smfi_sock_user", "smfi", 'smfi_sock_user = "nosuchuser"',
                         "the name of a user of this system (the mail server's); there is none of that name")]),
            ("tolva_smfi", "smfi", SMFI, {"smfi_sock_group": '"nosuchgroup"'}, 64,
             [invalid % ("smfi_sock_group", "smfi", 'smfi_sock_group = "nosuchgroup"',
                         "the name of a group of this system; there is none of that name")]),
            ("tolva_smfi", "smfi", SMFI, {"smfi_sock_mode": '"0666"'}, 64,
             [invalid % ("smfi_sock_mode", "smfi", 'smfi_sock_mode = "0666"',
                         "an octal mode that lets the owner read and write and gives other users no right, such "
                         "as 0660; this one gives every user rights")]),
            ("tolva_smfi", "smfi", SMFI, {"smfi_sock_path": None}, 64,
             [missing % ("smfi_sock_path", "smfi", "a socket in libmilter's form: unix:/path or inet:port@host")]),
            ("tolva_smfi", "smfi", SMFI, {"smfi_sock_path": '"unix:/run/nodir/milter.sock"'}, 69,
             ["Cannot connect to milter: cannot make the socket /run/nodir/milter.sock: there is no directory "
              "/run/nodir"]),
        ]
        programs = sorted({c[0] for c in cases})
        with Sandbox(programs=programs) as sb:
            sb.start_daemon()
            for agent, section, base, overrides, status, errors in cases:
                with self.subTest(agent=agent, overrides=overrides):
                    sb.daemon.write_settings(section, section_text(base, overrides))
                    r = sb.run([OPT_BIN + "/" + agent], timeout=30)
                    self.assertEqual((r.returncode, error_lines(r.stderr)), (status, errors), r.stderr)
            # Nothing was scanned or listened to.
            self.assertEqual([q for q in sb.daemon.requests() if q["command"] != "GSET"], [])

    def test_before_the_daemon_is_installed_the_agent_says_so(self):
        with Sandbox(programs=["tolva_http"], daemon=False) as sb:
            r = sb.run([OPT_BIN + "/tolva_http"], timeout=30)
            self.assertEqual((r.returncode, error_lines(r.stderr)),
                             (64, ["Installation folder not found: no scanning daemon at "
                                   "/opt/vemora/tolva/sbin/tolva_daemon or /usr/sbin/tolva_daemon"]))


class TestBooleans(unittest.TestCase):
    def test_true_and_false_load_as_yes_and_no(self):
        # As sections written for earlier builds have them, in any case.
        words = {"lt_intermediate_scan_enabled": "true", "partial_transfer_enabled": "TRUE",
                 "scan_obj_max_size_accepted": "False", "lt_infected_alert_enabled": "false"}
        settings = dict(words, syslog_class='"error:warning:debug"')
        with Sandbox(programs=["tolva_http"]) as sb:
            sb.start_daemon(settings={"http": section_text(HTTP, settings)})
            with serving(sb, [OPT_BIN + "/tolva_http"], 3128):
                dumped = {}
                for l in sb.syslog():
                    m = re.match(r"^debug\[[0-9a-f]+\]: (\w+) += (\S+)$", l["msg"])
                    if m:
                        dumped[m.group(1)] = m.group(2)
                self.assertEqual({k: dumped.get(k) for k in words},
                                 {k: "yes" if v.lower() == "true" else "no" for k, v in words.items()})


class TestReadmeSection(unittest.TestCase):
    def test_the_readme_minimal_section_starts_the_proxy(self):
        # The indented block after the README's "A minimal working section".
        here = os.path.dirname(os.path.abspath(__file__))
        with open(os.path.join(here, "..", "..", "README.md")) as f:
            text = f.read()
        after = text[text.index("A minimal working section"):]
        block = re.search(r"\n\n((?:    \S[^\n]*\n)+)", after).group(1)
        section = "".join(l[4:] + "\n" for l in block.splitlines())
        self.assertIn("listen_port = 3128", section)
        with Sandbox(programs=["tolva_http"]) as sb:
            sb.start_daemon(settings={"http": section})
            with serving(sb, [OPT_BIN + "/tolva_http"], 3128) as agent:
                pass
            self.assertEqual((agent["status"], agent["stderr"]), (0, b""))


class TestSectionText(unittest.TestCase):
    def test_comments_blank_lines_and_a_misspelt_key(self):
        text = ("# the HTTP proxy\n\n   ; kept for later\n" + section_text(HTTP)
                + "num_thrds = 4\n\n# end\n")
        with Sandbox(programs=["tolva_http"]) as sb:
            sb.start_daemon(settings={"http": text})
            with serving(sb, [OPT_BIN + "/tolva_http"], 3128) as agent:
                pass
            self.assertIn("Unknown parameter num_thrds in section http (misspelt?): ignored", agent["stderr"].decode())

    def test_a_bad_line_is_named_with_its_number(self):
        with Sandbox(programs=["tolva_http"]) as sb:
            sb.start_daemon(settings={"http": "# proxy\n" + section_text(HTTP) + "no equals sign here\n"})
            r = sb.run([OPT_BIN + "/tolva_http"], timeout=30)
            self.assertEqual(r.returncode, 69, r.stderr)
            self.assertIn("Missing '=' in line %d: no equals sign here" % (len(HTTP) + 2), r.stderr.decode())


class TestListeningSocket(unittest.TestCase):
    def test_a_socket_that_cannot_be_had_is_named_on_stderr(self):
        cases = [
            # overrides, user, the message on standard error
            ({"listen_port": "70000"}, None, "Cannot resolve 127.0.0.1:70000: "),
            ({"listen_addr": '"no-such-host.invalid"'}, None, "Cannot resolve no-such-host.invalid:3128: "),
            ({"listen_port": "80"}, 65534, "Cannot bind to 127.0.0.1:80: Permission denied"),
            ({}, None, "Cannot bind to 127.0.0.1:3128: Address already in use"),
        ]
        for overrides, user, message in cases:
            with self.subTest(overrides=overrides, user=user):
                with Sandbox(programs=["tolva_http"]) as sb:
                    settings = dict(overrides, syslog_facility='"none"')
                    sb.start_daemon(settings={"http": section_text(HTTP, settings)})
                    argv = [OPT_BIN + "/tolva_http"]
                    if user is not None:
                        argv = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + argv
                    first = None
                    if not overrides:
                        first = sb.spawn(argv)
                        wait_for(lambda: sb.call(can_connect, "127.0.0.1", 3128), 15, "the first agent")
                    try:
                        r = sb.run(argv, timeout=30)
                    finally:
                        if first is not None:
                            first.terminate()
                            first.wait(15)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn(message, r.stderr.decode())


if __name__ == "__main__":
    unittest.main()
