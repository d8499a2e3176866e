"""tolva_quar against the stand-in daemon's quarantine store, inside the
sandbox (TZ=UTC unless a case says otherwise): the listing and its format,
every rule alone and together, import, restore, send and delete, the usage
errors and the daemon's failures."""

import hashlib
import os
import unittest

from sandbox import OPT_BIN, Sandbox

QUAR = OPT_BIN + "/tolva_quar"
NO_OBJECTS = "No (matching) quarantined objects found\n"

# Ids above 2^32 and sizes above 4 GiB and above 2^31 catch 32-bit fields.
BIG = {"id": 2**32 + 5, "size": 5 * 2**30, "date": 1600000000, "count": 3,
       "name": "/home/u/big.iso", "user": "root", "reason": "Eicar-Test-Signature"}
MAIL = {"id": 2**40 + 1, "size": 3000000000, "date": 1700000000, "count": 1,
        "name": "/srv/mail/msg.eml", "user": "mail", "reason": "Spam"}
SMALL = {"id": 7, "date": 1500000000, "count": 12, "name": "/tmp/x", "user": "root",
         "reason": "infected", "content": b"hello"}


def quar_requests(daemon):
    return [r for r in daemon.requests() if r["command"] == "QUAR"]


class QuarCase(unittest.TestCase):
    programs = ["tolva_quar"]
    catalogues = None

    @classmethod
    def setUpClass(cls):
        cls.sb = Sandbox(programs=cls.programs, catalogues=cls.catalogues).start()

    @classmethod
    def tearDownClass(cls):
        cls.sb.close()

    def tearDown(self):
        if self.sb.daemon is not None and self.sb.daemon.running():
            self.sb.daemon.stop()

    def quar(self, *args, tz="UTC", cwd=None):
        argv = [QUAR] + list(args)
        if cwd:  # the sandbox's own cwd is taken outside its mounts
            argv = ["sh", "-c", 'cd "$0" && exec "$@"', cwd] + argv
        r = self.sb.run(argv, env={"TZ": tz}, timeout=30)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def ids(self, *args, tz="UTC"):
        rc, out, err = self.quar("-l", "--list-fmt", "%id%\\n", *args, tz=tz)
        self.assertEqual(rc, 0, err)
        return [int(x) for x in out.split()]


class TestListingAndRules(QuarCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.daemon = cls.sb.start_daemon(quarantine=[BIG, MAIL, SMALL])

    def tearDown(self):
        pass  # one daemon serves the whole class

    def test_default_format(self):
        rc, out, err = self.quar("-l")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out,
                         'id="4294967301", date="13.09.2020 12:26:40", name="/home/u/big.iso", '
                         'size="5368709120", reason="Eicar-Test-Signature", count="3"\n'
                         'id="1099511627777", date="14.11.2023 22:13:20", name="/srv/mail/msg.eml", '
                         'size="3000000000", reason="Spam", count="1"\n'
                         'id="7", date="14.07.2017 02:40:00", name="/tmp/x", size="5", '
                         'reason="infected", count="12"\n')
        # One listing request on one connection, with the caller's name.
        reqs = quar_requests(self.daemon)[-1:]
        self.assertEqual(reqs[0]["fields"]["flags"], 1)
        self.assertEqual(reqs[0]["items"]["client"], "quar")
        self.assertEqual(reqs[0]["violations"], [])

    def test_list_format_of_ids_and_every_variable(self):
        self.assertEqual(self.ids(), [BIG["id"], MAIL["id"], SMALL["id"]])
        rc, out, _ = self.quar("-l", "--id", "7", "--list-fmt",
                               "%user%|%count%|%size%|%date%|%name%|%reason%|%nope%|100%%\\t\\n")
        self.assertEqual((rc, out), (0, "root|12|5|14.07.2017 02:40:00|/tmp/x|infected|%nope%|100%\t\n"))

    def test_rules_alone_and_combined(self):
        a, b, c = BIG["id"], MAIL["id"], SMALL["id"]
        cases = [
            (["--id", str(a)], [a]),
            (["--id", str(b)], [b]),
            (["--id", "7", "--id", str(b)], [b]),  # a later value replaces the earlier
            (["--size-min", "3000000000"], [a, b]),
            (["--size-min", str(2**32 + 1)], [a]),
            (["--size-max", "3000000000"], [b, c]),
            (["--size-max", "4"], []),
            (["--date-min", "14.11.2023 22:13:20"], [b]),
            (["--date-min", "14.11.2023 22:13:21"], []),
            (["--date-max", "13.09.2020 12:26:40"], [a, c]),
            (["--date-min", "01.01.2018 00:00:00", "--date-max", "31.12.2022 23:59:59"], [a]),
            (["--object-name", "/tmp/x"], [c]),
            (["--object-name", "both /tmp/x and /srv/mail/msg.eml"], [b, c]),
            (["--object-name", "/tmp"], []),
            (["--object-name", "big.iso"], []),
            (["--count-min", "3"], [a, c]),
            (["--count-max", "3"], [a, b]),
            (["--count-min", "2", "--count-max", "3"], [a]),
            (["--size-min", "1", "--count-min", "2", "--date-min", "01.01.2018 00:00:00"], [a]),
            (["--count-min", "3", "--size-max", "100", "--object-name", "/tmp/x"], [c]),
            (["--id", str(a), "--object-name", "/tmp/x"], []),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertEqual(self.ids(*args), want)

    def test_dates_are_local_time(self):
        # Two hours east of UTC: the listing and the rules move together.
        rc, out, _ = self.quar("-l", "--id", str(BIG["id"]), "--list-fmt", "%date%\\n", tz="UTC-2")
        self.assertEqual((rc, out), (0, "13.09.2020 14:26:40\n"))
        self.assertEqual(self.ids("--date-min", "13.09.2020 14:26:40", tz="UTC-2"), [BIG["id"], MAIL["id"]])
        self.assertEqual(self.ids("--date-min", "13.09.2020 14:26:41", tz="UTC-2"), [MAIL["id"]])

    def test_malformed_date_is_a_usage_error(self):
        before = len(quar_requests(self.daemon))
        for word in ("date-min", "date-max"):
            for value in ("2020-09-13 12:26:40", "13.09.2020", "32.09.2020 12:00:00",
                          "13.09.2020 12:26:40 and more", ""):
                with self.subTest(word=word, value=value):
                    rc, out, err = self.quar("-l", "--" + word, value)
                    self.assertEqual((rc, out), (64, ""))
                    self.assertIn("Invalid value of parameter %s\n" % word, err)
        self.assertEqual(len(quar_requests(self.daemon)), before)

    def test_no_match_prints_the_no_objects_line(self):
        for args in (["-l", "--id", "8"], ["-s", "--object-name", "nothing here"]):
            with self.subTest(args=args):
                self.assertEqual(self.quar(*args), (0, "", NO_OBJECTS))

    def test_a_listing_that_cannot_be_written_fails(self):
        before = len(quar_requests(self.daemon))
        for redirect, text in ((">/dev/full", "stdout: No space left on device"),
                               (">&-", "stdout: Bad file descriptor")):
            with self.subTest(redirect=redirect):
                r = self.sb.run(["sh", "-c", 'exec "$0" "$@" ' + redirect, QUAR, "-l"], env={"TZ": "UTC"},
                                timeout=30)
                self.assertEqual(r.returncode, 1)
                self.assertIn(text, r.stderr.decode())
        reqs = quar_requests(self.daemon)[before:]
        self.assertEqual([(q["fields"]["flags"], q["violations"]) for q in reqs], [(1, [])] * 2)

    def test_help_and_version(self):
        rc, out, _ = self.quar("-h")
        self.assertEqual(rc, 0)
        self.assertTrue(out.startswith("Usage: tolva_quar ACTIONS [RULES] [OBJECTS..]\n"
                                       "TOLVA quarantine management utility\n"), out)
        self.assertIn("--object-name=NAME", out)
        self.assertIn("--list-fmt=FORMAT", out)
        self.assertNotIn("alias", out)
        rc, out, _ = self.quar("--version")
        self.assertEqual(rc, 0)
        self.assertIn("(tolva) 4.5.11", out)


class TestImport(QuarCase):
    catalogues = {"de": 'msgid ""\nmsgstr "Content-Type: text/plain; charset=UTF-8\\n"\n\n'
                        'msgid "IDBA_LANG"\nmsgstr "de"\n\n'
                        'msgid "IDBA_ADDED_BY_USER"\nmsgstr "vom Benutzer hinzugef\u00fcgt"\n'}

    def setUp(self):
        self.sb.write("/tmp/in/a.txt", b"alpha")
        self.sb.write("/tmp/in/b.bin", b"\x00beta\xff")

    def imports(self, daemon):
        return [r for r in quar_requests(daemon) if r["fields"]["flags"] == 2]

    def check_import(self, req, name, reason, content):
        self.assertEqual(req["fields"]["id"], 0)
        self.assertEqual(req["items"]["name"], name)
        self.assertEqual(req["items"]["reason"], reason)
        self.assertEqual(req["items"]["client"], "quar")
        self.assertEqual(req["fds"], 1)
        fd = req["extra"]["fd"]
        self.assertEqual((fd["mode"], fd["type"]), ("r", "file"))
        self.assertEqual(fd["sha256"], hashlib.sha256(content).hexdigest())

    def test_import_skips_a_file_that_cannot_be_opened_and_fails(self):
        d = self.sb.start_daemon()
        # A relative path is made absolute; the missing file is reported,
        # the run goes on with the next file and ends with 1.
        rc, out, err = self.quar("-i", "a.txt", "/tmp/in/missing", "/tmp/in/b.bin", cwd="/tmp/in")
        self.assertEqual(rc, 1, err)
        self.assertIn("Cannot open file /tmp/in/missing: No such file or directory\n", err)
        reqs = self.imports(d)
        self.assertEqual(len(reqs), 2)
        self.check_import(reqs[0], "/tmp/in/a.txt", "added by user", b"alpha")
        self.check_import(reqs[1], "/tmp/in/b.bin", "added by user", b"\x00beta\xff")
        # One connection for the whole run, and the errors stay on standard
        # error: no event-log records.
        self.assertEqual(len({r["conn"] for r in quar_requests(d)}), 1)
        self.assertEqual(d.events(), [])
        rc, out, _ = self.quar("-l", "--list-fmt", "%name% %size% %reason%\\n")
        self.assertEqual(out, "/tmp/in/a.txt 5 added by user\n/tmp/in/b.bin 6 added by user\n")

    def test_alias_names_every_file_and_the_reason_is_translated(self):
        d = self.sb.start_daemon(language="de")
        rc, _, err = self.quar("-i", "--alias", "attachment", "/tmp/in/a.txt", "/tmp/in/b.bin")
        self.assertEqual(rc, 0, err)
        reqs = self.imports(d)
        self.assertEqual(len(reqs), 2)
        self.check_import(reqs[0], "attachment", "vom Benutzer hinzugef\u00fcgt", b"alpha")
        self.check_import(reqs[1], "attachment", "vom Benutzer hinzugef\u00fcgt", b"\x00beta\xff")

    def test_import_with_list_in_either_order(self):
        for args in (["-i", "-l"], ["-l", "-i"]):
            with self.subTest(args=args):
                d = self.sb.start_daemon(quarantine=[SMALL])
                rc, out, err = self.quar(*args, "/tmp/in/a.txt", "--list-fmt", "%name%\\n")
                self.assertEqual((rc, out), (0, "/tmp/x\n/tmp/in/a.txt\n"), err)
                self.assertEqual([r["fields"]["flags"] for r in quar_requests(d)], [2, 1])
                d.stop()

    def test_usage_errors(self):
        d = self.sb.start_daemon()
        illegal = "Illegal combination of actions\n"
        cases = [
            (["-i"], "`--import' option requires argument\n"),
            (["-i", "-d", "/tmp/in/a.txt"], illegal),
            (["-d", "-i", "/tmp/in/a.txt"], illegal),
            (["-i", "-i", "/tmp/in/a.txt"], illegal),
            (["-r", "/tmp", "-i", "/tmp/in/a.txt"], illegal),
            (["-i", "/tmp/in/a.txt", "-s"], illegal),
            (["-l", "--colour"], "Unknown option `--colour'\n"),
            (["-l", "--id"], "`--id' option requires argument\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, out, err = self.quar(*args)
                self.assertEqual((rc, out), (64, ""))
                self.assertTrue(err.endswith(message), err)
        self.assertEqual(self.imports(d), [])


class TestRestoreSendDelete(QuarCase):
    REPORT = {"id": 2**33 + 1, "date": 1600000000, "name": "/home/u/report.pdf",
              "content": b"%PDF-1.4 restored bytes"}
    NOTES = {"id": 2**33 + 2, "date": 1600000000, "name": "notes.txt", "content": b"notes"}

    def setUp(self):
        self.sb.run(["rm", "-rf", "/tmp/restore"])
        self.sb.run(["mkdir", "/tmp/restore"])

    def files(self):
        return sorted(os.listdir(self.sb.path("/tmp/restore")))

    def test_restore_into_a_folder_then_find_the_file(self):
        d = self.sb.start_daemon(quarantine=[self.REPORT, self.NOTES])
        target = "/tmp/restore/%d.report.pdf" % self.REPORT["id"]
        rc, out, err = self.quar("-r", "/tmp/restore", "--id", str(self.REPORT["id"]))
        self.assertEqual((rc, out, err), (0, "", ""))
        self.assertEqual(self.sb.read(target), self.REPORT["content"])
        self.assertEqual(os.stat(self.sb.path(target)).st_mode & 0o7777, 0o644)
        req = quar_requests(d)[-1]
        self.assertEqual((req["fields"]["flags"], req["fields"]["id"], req["fds"]), (4, self.REPORT["id"], 1))
        self.assertIsNone(req["items"]["name"])  # a descriptor, never a path
        self.assertEqual(self.files(), ["%d.report.pdf" % self.REPORT["id"]])

        # Every record matches now; the first one's file is there already:
        # the run ends with 1 before the second record is handled.
        before = len(quar_requests(d))
        rc, out, err = self.quar("-r", "/tmp/restore/")
        self.assertEqual(rc, 1)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertIn("Cannot create file %s: File exists\n" % target, err)
        self.assertEqual([r["fields"]["flags"] for r in quar_requests(d)[before:]], [1])
        self.assertEqual(self.files(), ["%d.report.pdf" % self.REPORT["id"]])
        self.assertEqual(self.sb.read(target), self.REPORT["content"])

    def test_restore_send_and_delete_in_one_request(self):
        d = self.sb.start_daemon(quarantine=[self.REPORT, self.NOTES])
        rc, out, err = self.quar("-l", "-r", "/tmp/restore", "-s", "-d", "--object-name", "notes.txt",
                                 "--list-fmt", "%id%\\n")
        self.assertEqual((rc, out, err), (0, "%d\n" % self.NOTES["id"], ""))
        req = quar_requests(d)[-1]
        self.assertEqual((req["fields"]["flags"], req["fields"]["id"], req["fds"]), (0x34, self.NOTES["id"], 1))
        self.assertEqual(req["extra"]["sent_id"], self.NOTES["id"])
        self.assertEqual(self.sb.read("/tmp/restore/%d.notes.txt" % self.NOTES["id"]), b"notes")
        self.assertEqual(self.ids(), [self.REPORT["id"]])
        # Send and delete alone carry no descriptor.
        rc, _, err = self.quar("-s", "-d")
        self.assertEqual(rc, 0, err)
        req = quar_requests(d)[-1]
        self.assertEqual((req["fields"]["flags"], req["fields"]["id"], req["fds"]), (0x30, self.REPORT["id"], 0))
        self.assertEqual(self.quar("-l"), (0, "", NO_OBJECTS))

    def test_restore_uses_only_the_base_name(self):
        records = [{"id": 100 + i, "name": name, "content": b"x"} for i, name in
                   enumerate(["/var/q/dir/", "/var/q/.", "/var/q/..", "..", ""])]
        escape = {"id": 200, "name": "../../../etc/evil.conf", "content": b"evil"}
        d = self.sb.start_daemon(quarantine=records + [escape])
        for rec in records:
            with self.subTest(name=rec["name"]):
                before = len(quar_requests(d))
                rc, out, err = self.quar("-r", "/tmp/restore", "--id", str(rec["id"]))
                self.assertEqual(rc, 1)
                base = rec["name"].rsplit("/", 1)[-1]
                self.assertIn("Cannot create file /tmp/restore/%d.%s: Invalid argument\n" % (rec["id"], base), err)
                self.assertEqual(len(quar_requests(d)), before + 1)  # the listing only
        self.assertEqual(self.files(), [])
        rc, _, err = self.quar("-r", "/tmp/restore", "--id", "200")
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.files(), ["200.evil.conf"])
        self.assertFalse(self.sb.exists("/etc/evil.conf"))


class TestFailures(QuarCase):
    def test_unreachable_daemon(self):
        rc, out, err = self.quar("-l")
        self.assertEqual((rc, out), (69, ""))
        self.assertIn("Daemon is not running\n", err)

    def test_a_date_that_cannot_be_formatted_prints_empty(self):
        self.sb.start_daemon(quarantine=[{"id": 9, "date": 2**62, "size": -1, "name": "n"}])
        self.assertEqual(self.quar("-l", "--list-fmt", "[%date%] %size%\\n"), (0, "[] -1\n", ""))

    def test_failed_listing_ends_with_69(self):
        self.sb.start_daemon(quarantine=[SMALL], control={"quar_fail": "store is locked"})
        rc, out, err = self.quar("-l")
        self.assertEqual((rc, out), (69, ""))
        self.assertIn("Cannot quarantine: store is locked\n", err)
        self.assertNotIn(NO_OBJECTS, err)

    def test_failed_imports_count_and_the_run_goes_on(self):
        d = self.sb.start_daemon(control={"quar_fail": "quarantine full"})
        self.sb.write("/tmp/a", b"a")
        self.sb.write("/tmp/b", b"b")
        rc, out, err = self.quar("-i", "/tmp/a", "/tmp/b")
        self.assertEqual(rc, 1)
        self.assertEqual(err.count("Cannot quarantine: quarantine full\n"), 2, err)
        self.assertEqual(len(quar_requests(d)), 2)

    def test_failed_restore_counts_and_the_next_record_is_handled(self):
        # A folder on a file system too small for the first object: the
        # daemon cannot fill it, the object is not deleted, and the next
        # (empty) object is restored and deleted.
        self.sb.run(["mkdir", "-p", "/tmp/small"])
        r = self.sb.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", "/tmp/small"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.addCleanup(self.sb.run, ["umount", "/tmp/small"])
        large = {"id": 2**34, "name": "/data/large.bin", "content": b"L" * (512 * 1024)}
        empty = {"id": 2**34 + 1, "name": "/data/empty.txt", "content": b""}
        d = self.sb.start_daemon(quarantine=[large, empty])
        rc, out, err = self.quar("-r", "/tmp/small", "-d")
        self.assertEqual(rc, 1)
        self.assertIn("Cannot quarantine: ", err)
        self.assertEqual([(r["fields"]["flags"], r["fields"]["id"], r["answer"]["flags"])
                          for r in quar_requests(d)],
                         [(1, 0, 1), (0x24, large["id"], 0x1024), (0x24, empty["id"], 0x24)])
        self.assertTrue(self.sb.exists("/tmp/small/%d.empty.txt" % empty["id"]))
        self.assertEqual(self.ids(), [large["id"]])


if __name__ == "__main__":
    unittest.main()
