"""The object commands of the daemon client against the stand-in daemon and
without one: AgentGSET, AgentHOPM handing over a platform file handle (its
buffered bytes flushed first), AgentHOPF with a descriptor that the endpoint
owns (closed whether or not the daemon was reached); the scans go on a kept
connection."""

import hashlib
import unittest

import wire
from sandbox import OPT_BIN, Sandbox

PROBE = OPT_BIN + "/hop_oneshot"


class TestOneShot(unittest.TestCase):
    def test_with_the_daemon(self):
        with Sandbox(programs=["hop_oneshot"], files={"/etc/hostname": "sandbox\n"}) as sb:
            d = sb.start_daemon(settings={"cli": "subdir=yes\nsyslog_class=\"summ\"\n"},
                                control={"gset_words": "5,6,0,0,0"})
            r = sb.run([PROBE], timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.decode().splitlines(), [
                "gset 0 5 6 2",
                "hopm 3 5",              # rejected, infected: the daemon saw the buffered bytes
                "hopf 0 200 0 closed",
                "hopf 0 200 0 closed",
            ])
            reqs = d.wait_requests(4)
            # GSET on a connection of its own; the scans on one kept connection.
            self.assertEqual([len({r["conn"] for r in reqs}), len({r["conn"] for r in reqs[1:]})], [2, 1])
            hopm, hopf = reqs[1], reqs[2]
            self.assertEqual(hopm["fields"]["flags"], 1)
            self.assertEqual(hopm["items"]["user"], "from|to")
            self.assertEqual(hopm["extra"]["fd"]["sha256"], hashlib.sha256(wire.EICAR).hexdigest())
            self.assertEqual((hopf["fields"]["flags"], hopf["fields"]["pid"]), (32, 42))
            self.assertEqual(hopf["items"]["display"], "/etc/hostname")
            for q in reqs:
                self.assertEqual(q["violations"], [])

    def test_without_a_daemon(self):
        with Sandbox(programs=["hop_oneshot"], files={"/etc/hostname": "sandbox\n"}) as sb:
            r = sb.run([PROBE], timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.decode().splitlines(), [
                "gset 1 0 0 0",
                "hopm 1 2",              # deferred, daemon error
                "hopf 1 500 1 closed",
                "hopf 0 500 1 closed",   # accept_if_unreachable
            ])
            self.assertEqual(r.stderr.decode().count("Daemon is not running"), 4)


if __name__ == "__main__":
    unittest.main()
