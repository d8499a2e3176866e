"""tolva_dac's start-up: the exits for a missing section and a user that is
not the superuser, the settings that are only warned about, the directory
lists and event mask as the workers register them, and the choice of the
kernel interface."""

import os
import unittest

from dac_agent import AGENT, ON_CLOSE, ON_CLOSE_MODIFIED, ON_EXEC, ON_OPEN, DacSandbox, settings_text
from sandbox import wait_for


class TestExits(unittest.TestCase):
    def test_no_section_exits_69_and_a_plain_user_77(self):
        box = DacSandbox(daemon=False)
        try:
            self.assertEqual(box.sb.run([AGENT], timeout=30).returncode, 69)
        finally:
            box.close()
        box = DacSandbox()
        try:
            r = box.sb.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", AGENT], timeout=30)
            self.assertEqual(r.returncode, 77, r.stderr)
            self.assertIn(b"Not a superuser\n", r.stderr)
            self.assertEqual(box.device.history, [])
        finally:
            box.close()

    def test_a_section_that_does_not_load_whole_exits_64_naming_the_line(self):
        # A boolean written 1, with lines before and after it: the agent
        # names the key and value at fault (not a later key) and never
        # starts watching with the rest of the section lost.
        box = DacSandbox()
        try:
            box.daemon.write_settings("dac", '# on-access scanning\n\nnum_proc = 1\nsysexclude = 1\nnum_thrd = 2\n'
                                      'ctl_incl = "/tmp/data"\nsyslog_facility = "daemon"\nsyslog_class = "error"\n')
            r = box.sb.run([AGENT], timeout=30)
            err = r.stderr.decode()
            self.assertEqual(r.returncode, 64, err)
            self.assertIn("Invalid value of parameter sysexclude in section dac: sysexclude = 1 "
                          "(the setting takes yes or no)", err)
            self.assertNotIn("syslog", err)
            self.assertEqual(box.device.history, [])
        finally:
            box.close()


class TestSettings(unittest.TestCase):
    def start(self, box, settings):
        box.daemon.write_settings("dac", settings_text(settings))
        box.start_agent()
        return box.device.wait_active(1)[0]

    def test_lists_and_masks_as_registered(self):
        cases = [
            # settings, include list, exclude list, access mask
            ({"ctl_incl": r'"/tmp/w\:x:/tmp/w2:/tmp/w2/::/tmp/lnk:/tmp/none:"',
              "ctl_excl": r'"/tmp/w2/a\\b"', "event_mask": '"open:exec"'},
             ["/tmp/w:x", "/tmp/w2", "/tmp/none"], ["/tmp/w2/a\\b"], ON_OPEN | ON_EXEC),
            ({"ctl_incl": '"/"', "sysexclude": "yes", "event_mask": '"close"'},
             ["/"], ["/proc", "/sys"], ON_CLOSE | ON_CLOSE_MODIFIED),
            ({"ctl_excl": '"/proc"', "sysexclude": "yes", "event_mask": '"create:exec"'},
             ["/tmp/data"], ["/proc", "/proc", "/sys"], ON_CLOSE | ON_CLOSE_MODIFIED | ON_EXEC),
        ]
        for settings, include, exclude, mask in cases:
            with self.subTest(settings=settings):
                box = DacSandbox({"num_thrd": "1"})
                try:
                    for d in ("/tmp/w:x", "/tmp/w2"):
                        os.makedirs(box.sb.path(d))
                    os.symlink("/tmp/w2", box.sb.path("/tmp/lnk"))
                    reg = self.start(box, dict(settings, num_thrd="1"))
                    self.assertEqual((reg.include, reg.exclude, reg.mask), (include, exclude, mask), box.dump())
                finally:
                    box.close()

    def test_bad_settings_are_warnings_and_the_agent_runs_on(self):
        box = DacSandbox()
        try:
            reg = self.start(box, {"num_thrd": "1", "ctl_incl": '"tmp:/tmp/data"', "event_mask": '"open:bogus"',
                                   "syslog_class": '"error:warning:debug"'})
            self.assertEqual((reg.include, reg.mask), (["/tmp/data"], ON_OPEN))
            warnings = [l["msg"] for l in box.sb.syslog() if "Invalid value of parameter" in l["msg"]]
            self.assertEqual(sorted(w.rsplit(" ", 1)[1] for w in warnings), ["ctl_incl", "event_mask"], warnings)
            box.sb.wait_syslog(r'debug\[.*\]: ctl_incl +=  ?"/tmp/data"')
        finally:
            box.close()
        box = DacSandbox()
        try:
            reg = self.start(box, {"num_thrd": "1", "event_mask": '"nothing"'})
            self.assertEqual((reg.include, reg.mask), (["/tmp/data"], 0))
            wait_for(lambda: sum("Invalid value of parameter event_mask" in l["msg"] for l in box.sb.syslog()) == 2,
                     10, "the warnings")
        finally:
            box.close()

    def test_an_include_list_that_names_no_existing_directory_ends_the_agent(self):
        for incl in (None, '"/tmp/none:/tmp/nor"', '"/tmp/afile"', '"tmp"'):
            with self.subTest(ctl_incl=incl):
                box = DacSandbox()
                try:
                    box.sb.write("/tmp/afile", b"not a directory\n")
                    box.daemon.write_settings("dac", settings_text({"ctl_incl": incl}))
                    r = box.sb.run([AGENT], timeout=30)
                    self.assertEqual(r.returncode, 64, box.dump())
                    named = (b"Missing parameter ctl_incl in section dac" if incl is None else
                             b"Invalid value of parameter ctl_incl in section dac: ctl_incl = ")
                    self.assertIn(named, r.stderr)
                    self.assertEqual(box.device.history, [])
                finally:
                    box.close()


class TestInterfaceChoice(unittest.TestCase):
    def test_a_character_device_at_the_control_path_selects_dazukofs(self):
        for make, dazukofs in (("bind", True), ("symlink", False)):
            with self.subTest(make=make):
                box = DacSandbox({"num_thrd": "1"})
                try:
                    if make == "bind":
                        box.sb.call(_bind_null, "/dev/dazukofs.ctrl")
                    else:
                        os.symlink("/dev/null", box.sb.path("/dev/dazukofs.ctrl"))
                    box.start_agent()
                    if dazukofs:
                        # /dev/null lists no group and there is no ignore device: the
                        # worker fails to register with DazukoFS and never asks Dazuko.
                        box.sb.wait_syslog(r"Failed to register with DazukoFS")
                        self.assertTrue(box.sb.wait_syslog(r"Cannot open file /dev/dazukofs.ign: "))
                        self.assertEqual(box.device.history, [])
                    else:
                        box.device.wait_active(1)
                finally:
                    box.close()


def _bind_null(path):
    import sandbox
    sandbox._bind_file("/dev/null", path)


if __name__ == "__main__":
    unittest.main()
