"""tolva_gwia in a sandbox, with this test as the GroupWise gateway and its
SMTP side: message files written into the source directories of the spool
trees (under the byte-range lock on byte 1 that the gateway's writer holds
while it writes), and what the filter moves, rewrites or deletes read from
the destination directories. The stand-in daemon decides the verdicts.

A filter's rescan reads a source directory's listing once at its start, so
"a file written after another file has been moved on has been moved on too"
proves that one whole rescan has passed every file that was there before:
settle() uses that instead of waiting for something not to happen."""

import fcntl
import hashlib
import os
import signal
import unittest

import wire
from sandbox import OPT_BIN, Sandbox, wait_for

GWIA = OPT_BIN + "/tolva_gwia"
SMTP = "/tmp/smtp"  # gwia_smtphome
DHOME = "/tmp/gw"  # gwia_dhome
CLASSES = "error:warning:summ:summall:debug"
EICAR = wire.EICAR.decode()


def settings(smtphome=SMTP, dhome=DHOME, extra=""):
    text = 'syslog_facility="mail"\nsyslog_class="%s"\n' % CLASSES + extra
    if smtphome is not None:
        text += 'gwia_smtphome="%s"\n' % smtphome
    if dhome is not None:
        text += 'gwia_dhome="%s"\n' % dhome
    return {"gwia": text}


def transcript(data, tail=".\r\nQUIT\r\n"):
    return ("HELO gw.example\r\nMAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.net>\r\nDATA\r\n" + data + tail)


class GwiaCase(unittest.TestCase):
    smtphome = SMTP
    dhome = DHOME

    def setUp(self):
        self.sb = Sandbox(programs=["tolva_gwia"]).start()
        self.addCleanup(self.sb.close)
        for home in (self.smtphome, self.dhome):
            for leaf in ("send", "receive", "result"):
                os.makedirs(self.sb.path("%s/%s" % (home, leaf)), exist_ok=True)
        self.d = self.sb.start_daemon(settings=settings(self.smtphome, self.dhome))
        # direction: (source, destination)
        self.dirs = {
            "send": (self.dhome + "/send", self.smtphome + "/send"),
            "receive": (self.smtphome + "/receive", self.dhome + "/receive"),
            "result": (self.smtphome + "/result", self.dhome + "/result"),
        }
        self.proc = None
        self.serial = 0

    def start(self, env=None):
        with open(self.sb.path("/run/gwia.err"), "wb") as err:
            self.proc = self.sb.spawn([GWIA, "-Z", "/opt/novell/groupwise/agents/share/gwia.cfg"],
                                      stdout=err, stderr=err, env=env)
        self.addCleanup(self.proc.kill)
        return self.proc

    def src(self, direction, name):
        return "%s/%s" % (self.dirs[direction][0], name)

    def dst(self, direction, name):
        return "%s/%s" % (self.dirs[direction][1], name)

    def put(self, direction, name, text):
        self.sb.write(self.src(direction, name), text)

    def wait_moved(self, direction, name, timeout=15):
        wait_for(lambda: self.sb.exists(self.dst(direction, name)) and not self.sb.exists(self.src(direction, name)),
                 timeout, "%s/%s moved on\n%s" % (direction, name, self.dump()))

    def wait_gone(self, direction, name, timeout=15):
        wait_for(lambda: not self.sb.exists(self.src(direction, name)), timeout,
                 "%s/%s gone\n%s" % (direction, name, self.dump()))

    def settle(self, direction, timeout=15):
        """Returns once a whole rescan of the direction's source directory
        has passed: two marker files in turn, each moved on."""
        text = transcript("settle\r\n") if direction == "send" else "settle\n"
        for _ in range(2):
            self.serial += 1
            name = "settle%d" % self.serial
            self.put(direction, name, text)
            self.wait_moved(direction, name, timeout)

    def hops(self):
        return [r for r in self.d.requests() if r["command"] == "HOP"]

    def dump(self):
        try:
            err = self.sb.read("/run/gwia.err").decode("utf-8", "replace")
        except FileNotFoundError:
            err = ""
        return "agent stderr:\n%s\n%s" % (err, self.sb.dump())

    def actions(self):
        return [l["msg"] for l in self.sb.syslog() if "action=" in l["msg"]]


class TestVerdicts(GwiaCase):
    def test_incoming_files_are_scanned_in_place_and_moved_deleted_or_kept(self):
        cases = {
            "clean": ("Subject: hi\n\nbody\n", "moved", "Subject: hi\n\nbody\n"),
            "cleaned": ("Subject: hi\n\nkeep TOLVA-STANDIN-CLEAN this\n", "moved", "Subject: hi\n\nkeep  this\n"),
            "eicar": ("Subject: v\n\n" + EICAR + "\n", "deleted", None),
            "discard": ("TOLVA-STANDIN-VERDICT action=2 reason=8\n", "deleted", None),
            "defer": ("TOLVA-STANDIN-VERDICT action=1 reason=8\n", "kept", None),
            "xabc": (EICAR + "\n", "kept", None),   # the gateway's, never touched
            "empty": ("", "kept", None),
        }
        for name, (text, _, _) in cases.items():
            self.put("receive", name, text)
        inodes = {n: os.stat(self.sb.path(self.src("receive", n))).st_ino for n in cases}
        self.start()
        for name, (text, fate, after) in cases.items():
            with self.subTest(name=name):
                if fate == "moved":
                    self.wait_moved("receive", name)
                    self.assertEqual(self.sb.read(self.dst("receive", name)).decode(), after)
                elif fate == "deleted":
                    self.wait_gone("receive", name)
                    self.assertFalse(self.sb.exists(self.dst("receive", name)))
        self.settle("receive")
        for name, (text, fate, _) in cases.items():
            if fate == "kept":
                with self.subTest(name=name):
                    self.assertEqual(self.sb.read(self.src("receive", name)).decode(), text)
                    self.assertFalse(self.sb.exists(self.dst("receive", name)))
        # The daemon got the gateway's file itself, from its start.
        by_ino = {h["extra"]["fd"]["ino"]: h for h in self.hops()}
        for name in ("clean", "cleaned", "eicar"):
            hop = by_ino[inodes[name]]
            self.assertEqual(hop["violations"], [])
            self.assertEqual(hop["items"]["client"], "gwia")
            self.assertEqual((hop["extra"]["fd"]["mode"], hop["extra"]["fd"]["offset"]), ("rw", 0))
        self.assertNotIn(inodes["xabc"], by_ino)
        self.assertNotIn(inodes["empty"], by_ino)
        self.sb.wait_syslog(r"Action rejected was replaced by discarded\.")
        self.sb.wait_syslog(r'action="rejected"')

    def test_outgoing_transcripts_are_scanned_on_their_data_and_rewritten(self):
        cleaned_data = "Subject: x\r\n\r\nkeep TOLVA-STANDIN-CLEAN this\r\n" + "pad\r\n" * 5000
        cases = {
            "clean": (transcript("Subject: hi\r\n\r\nbody\r\n"), "moved", transcript("Subject: hi\r\n\r\nbody\r\n")),
            # The daemon shortens the data: the terminator follows the new
            # data at once, with nothing of the old tail after it.
            "cleaned": (transcript(cleaned_data), "moved",
                        transcript(cleaned_data.replace("TOLVA-STANDIN-CLEAN", ""))),
            "eicar": (transcript("Subject: v\r\n\r\n" + EICAR + "\r\n"), "deleted", None),
            "nodata": ("HELO gw\r\nMAIL FROM:<a@x>\r\n" + EICAR + "\r\n.\r\nQUIT\r\n", "kept", None),
            "noquit": (transcript("body\r\n", tail=".\r\nQUIT\r\nX"), "kept", None),
            "xabc": (transcript("body\r\n"), "kept", None),
        }
        for name, (text, _, _) in cases.items():
            self.put("send", name, text)
        os.chmod(self.sb.path(self.src("send", "cleaned")), 0o640)
        self.start()
        for name, (text, fate, after) in cases.items():
            with self.subTest(name=name):
                if fate == "moved":
                    self.wait_moved("send", name)
                    self.assertEqual(self.sb.read(self.dst("send", name)).decode(), after)
                elif fate == "deleted":
                    self.wait_gone("send", name)
                    self.assertFalse(self.sb.exists(self.dst("send", name)))
        self.settle("send")
        for name, (text, fate, _) in cases.items():
            if fate == "kept":
                with self.subTest(name=name):
                    self.assertEqual(self.sb.read(self.src("send", name)).decode(), text)
        # Only the message data went to the daemon, from an unlinked copy.
        data = {h["extra"]["fd"]["sha256"]: h["extra"]["fd"] for h in self.hops()}
        digest = hashlib.sha256(cleaned_data.encode()).hexdigest()
        self.assertIn(digest, data)
        self.assertEqual((data[digest]["nlink"], data[digest]["size"], data[digest]["offset"]),
                         (0, len(cleaned_data), 0))
        # The rewritten transcript keeps the gateway's mode; no work file is left.
        self.assertEqual(os.stat(self.sb.path(self.dst("send", "cleaned"))).st_mode & 0o777, 0o640)
        self.assertEqual(sorted(os.listdir(self.sb.path(self.dirs["send"][0]))), ["nodata", "noquit", "xabc"])

    def test_result_files_pass_unscanned_without_an_action_line(self):
        self.put("result", "r1", EICAR + "\n")
        self.start()
        self.wait_moved("result", "r1")
        self.settle("result")
        self.assertEqual(self.sb.read(self.dst("result", "r1")).decode(), EICAR + "\n")
        self.assertEqual(self.hops(), [])
        self.assertEqual(self.actions(), [])


class TestSpoolSafety(GwiaCase):
    def test_links_and_other_entries_are_never_followed(self):
        victim = "/tmp/victim"
        self.sb.write(victim, transcript("keep TOLVA-STANDIN-CLEAN this\r\n"))
        os.symlink(victim, self.sb.path(self.src("receive", "link")))
        os.symlink(victim, self.sb.path(self.src("send", "link")))
        os.mkfifo(self.sb.path(self.src("receive", "fifo")))
        os.makedirs(self.sb.path(self.src("receive", "dir")))
        self.start()
        self.settle("receive")
        self.settle("send")
        self.assertEqual(self.sb.read(victim).decode(), transcript("keep TOLVA-STANDIN-CLEAN this\r\n"))
        for direction, name in (("receive", "link"), ("send", "link"), ("receive", "fifo"), ("receive", "dir")):
            self.assertTrue(os.path.lexists(self.sb.path(self.src(direction, name))), name)
        # Only the markers of settle() were scanned.
        self.assertEqual({h["extra"]["fd"]["size"] for h in self.hops()}, {len("settle\n"), len("settle\r\n")})
        self.sb.wait_syslog(r"Cannot open file /tmp/smtp/receive/link: ")

    def test_a_file_the_gateway_still_writes_waits_for_its_lock(self):
        """The periodic rescan takes it up once the lock is gone: releasing
        a lock makes no event that the watch would see."""
        path = self.sb.path(self.src("receive", "m"))
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, fd)
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 1)
        os.write(fd, b"Subject: part one\n")
        self.start()
        self.settle("receive")
        self.assertTrue(self.sb.exists(self.src("receive", "m")))
        os.write(fd, b"\nthe rest\n")
        fcntl.lockf(fd, fcntl.LOCK_UN, 1, 1)
        self.wait_moved("receive", "m")
        self.assertEqual(self.sb.read(self.dst("receive", "m")), b"Subject: part one\n\nthe rest\n")

    def test_files_appearing_while_running(self):
        self.start()
        self.settle("receive")   # running, listing its directories
        # The gateway's way: written under the lock, then released.
        for i in range(5):
            path = self.sb.path(self.src("receive", "n%d" % i))
            fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
            fcntl.lockf(fd, fcntl.LOCK_EX, 1, 1)
            os.write(fd, b"message %d\n" % i)
            os.close(fd)
        # Complete files linked in at once, and one renamed in.
        for i in range(3):
            self.sb.write("/tmp/ready%d" % i, "ready %d\n" % i)
            os.link(self.sb.path("/tmp/ready%d" % i), self.sb.path(self.src("result", "l%d" % i)))
        self.sb.write("/tmp/smtp/xmoving", "renamed\n")
        os.rename(self.sb.path("/tmp/smtp/xmoving"), self.sb.path(self.src("receive", "renamed")))
        for i in range(5):
            self.wait_moved("receive", "n%d" % i)
            self.assertEqual(self.sb.read(self.dst("receive", "n%d" % i)), b"message %d\n" % i)
        for i in range(3):
            self.wait_moved("result", "l%d" % i)
        self.wait_moved("receive", "renamed")


class TestAcrossFileSystems(GwiaCase):
    dhome = "/run/gw"   # another tmpfs than the SMTP home: every move copies

    def test_moves_copy_into_place_and_never_write_through_a_link(self):
        victim = "/tmp/victim"
        self.sb.write(victim, "precious\n")
        os.symlink(victim, self.sb.path(self.dst("receive", "m")))
        self.put("receive", "m", "Subject: hi\n\nbody\n")
        self.put("send", "t", transcript("body\r\n"))
        self.start()
        self.wait_moved("receive", "m")
        self.wait_moved("send", "t")
        self.assertEqual(self.sb.read(victim).decode(), "precious\n")
        dest = self.sb.path(self.dst("receive", "m"))
        self.assertFalse(os.path.islink(dest))
        self.assertEqual(self.sb.read(self.dst("receive", "m")).decode(), "Subject: hi\n\nbody\n")
        self.assertEqual(os.stat(dest).st_mode & 0o777, 0o660)
        self.assertEqual(self.sb.read(self.dst("send", "t")).decode(), transcript("body\r\n"))
        # No copy in progress is left behind.
        for d in (self.dirs["receive"][1], self.dirs["send"][1]):
            self.assertEqual([n for n in os.listdir(self.sb.path(d)) if n.startswith("x")], [])


class TestDaemonAndSignals(GwiaCase):
    def test_daemon_unreachable_keeps_every_file_until_it_is_back(self):
        self.start()
        self.settle("result")   # running, with its settings
        self.d.stop()
        self.put("receive", "m", "Subject: hi\n\nbody\n")
        self.put("send", "t", transcript("body\r\n"))
        self.sb.wait_syslog(r'action="deferred"', timeout=20)
        wait_for(lambda: sum('action="deferred"' in a for a in self.actions()) >= 2, 20, "both deferred")
        self.assertEqual(self.sb.read(self.src("receive", "m")).decode(), "Subject: hi\n\nbody\n")
        self.assertEqual(self.sb.read(self.src("send", "t")).decode(), transcript("body\r\n"))
        self.d = self.sb.start_daemon(settings=settings())
        self.wait_moved("receive", "m", timeout=30)
        self.wait_moved("send", "t", timeout=30)
        self.assertEqual(self.sb.read(self.dst("send", "t")).decode(), transcript("body\r\n"))

    def test_a_silent_daemon_holds_neither_other_files_nor_the_stop(self):
        self.d.write_settings("gwia", settings(extra="timeout_scan=1\n")["gwia"])
        p = self.start()
        self.settle("result")   # running, with its settings
        self.d.set_control({"never": 1})
        self.put("receive", "m", "Subject: hi\n\nbody\n")
        self.sb.wait_syslog(r'action="deferred"', timeout=20)
        self.put("result", "r", "x\n")   # needs no scan: served between the stalled scans
        self.wait_moved("result", "r")
        self.assertEqual(self.sb.read(self.src("receive", "m")).decode(), "Subject: hi\n\nbody\n")
        # With the default bound a stalled scan holds the loop for minutes;
        # SIGTERM still ends it at once.
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait(10), 0, self.dump())
        self.d.write_settings("gwia", settings()["gwia"])
        self.d.set_control({})
        p = self.start()
        self.settle("result")
        self.d.set_control({"never": 1})
        self.put("receive", "m2", "Subject: hi\n\nbody\n")
        wait_for(lambda: any(os.readlink("/proc/%d/fd/%s" % (p.pid, fd)).startswith("socket:")
                             for fd in os.listdir("/proc/%d/fd" % p.pid)), 20, "a scan under way")
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait(5), 0, self.dump())
        self.assertEqual(self.sb.read(self.src("receive", "m2")).decode(), "Subject: hi\n\nbody\n")

    def test_a_transcript_waits_for_room_for_its_copies_without_scans(self):
        # The spool tree and the temporary files share one small file system:
        # a 96 KiB transcript needs room for two copies of itself there.
        r = self.sb.run(["sh", "-c", "mkdir -p /tmp/small && mount -t tmpfs -o size=384k tmpfs /tmp/small && "
                         "mkdir -p /tmp/small/gw/send /tmp/small/gw/receive /tmp/small/gw/result /tmp/small/tmp && "
                         "head -c 120k /dev/zero > /tmp/small/fill"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.dirs["send"] = ("/tmp/small/gw/send", self.smtphome + "/send")
        self.d.write_settings("gwia", settings(dhome="/tmp/small/gw")["gwia"])
        big = transcript("x" * (96 * 1024 - 2) + "\r\n")
        self.put("send", "big", big)
        self.start(env={"TMPDIR": "/tmp/small/tmp"})
        for _ in range(3):
            self.settle("send")   # small transcripts pass meanwhile
        waits = [l["msg"] for l in self.sb.syslog() if "waits for" in l["msg"]]
        self.assertEqual(len(waits), 1, waits)   # said once, over many rescans
        self.assertIn("/tmp/small/gw/send/big waits for %d bytes free on the file system of /tmp/small/tmp"
                      % (2 * len(big)), waits[0])
        self.assertEqual(len(self.hops()), 6)   # the settle transcripts only: the big one never went
        self.assertEqual(self.sb.read(self.src("send", "big")).decode(), big)
        os.unlink(self.sb.path("/tmp/small/fill"))
        self.wait_moved("send", "big")
        self.assertEqual(self.sb.read(self.dst("send", "big")).decode(), big)

    def test_a_source_directory_that_vanishes_ends_it_with_status_64(self):
        p = self.start()
        self.settle("result")
        os.rmdir(self.sb.path(self.dirs["result"][0]))
        self.assertEqual(p.wait(10), 64, self.dump())
        self.sb.wait_syslog(r"Cannot open directory /tmp/smtp/result: ")

    def test_sigterm_ends_with_status_0(self):
        self.put("result", "r", "x\n")
        p = self.start()
        self.wait_moved("result", "r")
        p.signal(signal.SIGTERM)
        self.assertEqual(p.wait(10), 0, self.dump())


class TestStartup(GwiaCase):
    def run_gwia(self, args=()):
        return self.sb.run([GWIA] + list(args), timeout=30)

    def test_settings_are_dumped_then_checked(self):
        cases = [
            (settings(smtphome=None), "Missing parameter gwia_smtphome in section gwia"),
            (settings(smtphome=""), 'Invalid value of parameter gwia_smtphome in section gwia: gwia_smtphome = ""'),
            (settings(dhome=None), "Missing parameter gwia_dhome in section gwia"),
            (settings(dhome="/tmp/nowhere"), "Cannot open directory /tmp/nowhere: "),
            (settings(smtphome="/tmp"), "Cannot open directory /tmp/send: "),
        ]
        for i, (conf, message) in enumerate(cases):
            with self.subTest(message=message, case=i):
                self.d.write_settings("gwia", conf["gwia"])
                r = self.run_gwia()
                self.assertEqual(r.returncode, 64, r.stderr.decode())
                self.assertIn(message, r.stderr.decode())
        dumps = [l["msg"] for l in self.sb.syslog() if "gwia_dhome" in l["msg"] and "=" in l["msg"]]
        self.assertTrue(any('"/tmp/nowhere"' in m for m in dumps), dumps)

    def test_command_line_and_daemon_failures(self):
        r = self.run_gwia(["-v"])
        self.assertEqual((r.returncode, r.stdout.decode()), (0, "%s (tolva) 4.5.11\n" % GWIA))
        r = self.run_gwia(["-Z"])   # "-Z" alone is not the gateway's start
        self.assertEqual(r.returncode, 64, r.stderr.decode())
        self.d.stop()
        r = self.run_gwia(["-Z", "x"])
        self.assertEqual(r.returncode, 69, r.stderr.decode())


if __name__ == "__main__":
    unittest.main()
