"""Many transfers through one tolva_ftp worker at once, each checked by its
SHA256: four sessions of Python's ftplib against vsftpd and pyftpdlib, each
downloading distinct random files from 1 KiB to 8 MiB in an order of its
own, and (pyftpdlib) uploading files of its own, which the server must
store as they were sent."""

import ftplib
import hashlib
import io
import random
import unittest

from digests import at_once
from ftppeer import have_pyftpdlib, routed_hosts, start_ftp_server
from proxytest import DEBUG_CLASSES, start_agent, stop
from sandbox import Sandbox, installed, needs_peers

PORT = 12121
ROOT = "/run/ftp"
SIZES = [1024, 5000, 65536, 100_000, 258_380, 1 << 20, (1 << 20) + 7, 3 << 20, (8 << 20) - 1, 8 << 20, 12_345]
SESSIONS = 4


def _files(seed):
    rnd = random.Random(seed)
    return {"f%02d-%d.bin" % (i, n): rnd.randbytes(n) for i, n in enumerate(SIZES)}


def _sessions(addr, login, orders, uploads, bound=120):
    """On a session per order, all at once: every file of the order
    downloaded, then the session's uploads stored; per session the sha256
    of each download, or the error that ended it."""
    out = [None] * len(orders)

    def one(k):
        f = ftplib.FTP()
        f.trust_server_pasv_ipv4_address = True
        try:
            f.connect(addr, 21, timeout=bound)
            f.login(*login)
            got = []
            for name in orders[k]:
                h = hashlib.sha256()
                f.retrbinary("RETR " + name, h.update, blocksize=65536)
                got.append(h.hexdigest())
            for name, data in uploads[k].items():
                f.storbinary("STOR " + name, io.BytesIO(data), blocksize=65536)
            out[k] = got
        except ftplib.all_errors as e:
            out[k] = "%s: %s" % (type(e).__name__, e)
        finally:
            f.close()

    at_once(one, len(orders), bound * 2)
    return out


@needs_peers(pyftpdlib=have_pyftpdlib(), vsftpd=installed("vsftpd"))
class ManyTransfers(unittest.TestCase):
    def run_sessions(self, server):
        sb = Sandbox(programs=["tolva_ftp"]).start()
        self.addCleanup(sb.close)
        _, srv = routed_hosts(sb, ("cli", "srv"), PORT)
        files = _files(5)
        for name, data in files.items():
            sb.write(ROOT + "/" + name, data)
        sb.start_daemon(settings={"ftp": "num_proc=1\nnum_thrd=1\nlisten_addr=\"0.0.0.0\"\nlisten_port=%d\n"
                                         "syslog_facility=\"daemon\"\nsyslog_class=\"%s\"\n" % (PORT, DEBUG_CLASSES)})
        login = ("alice", "s3cret-ftp") if server == "pyftpdlib" else ("anonymous", "")
        server_proc = start_ftp_server(sb, server, srv["addr"], ROOT, host="srv", login=login)
        self.addCleanup(stop, server_proc)
        agent = start_agent(sb, "tolva_ftp", PORT)
        self.addCleanup(stop, agent)
        names = list(files)
        orders = [names, names[::-1], names[1::2] + names[::2], sorted(names, key=lambda n: -len(files[n]))]
        uploads = [{} for _ in orders]
        if server == "pyftpdlib":
            uploads = [{"up%d-%s" % (k, n): d for n, d in _files(100 + k).items() if len(d) < (4 << 20)}
                       for k in range(SESSIONS)]
        got = sb.call(_sessions, srv["addr"], login, orders, uploads, host="cli", timeout=600)
        for k, order in enumerate(orders):
            self.assertEqual(got[k], [hashlib.sha256(files[n]).hexdigest() for n in order],
                             "session %d\n%s" % (k, sb.dump()))
        for k, sent in enumerate(uploads):
            for name, data in sent.items():
                with self.subTest(upload=name):
                    self.assertEqual(hashlib.sha256(sb.read(ROOT + "/" + name)).digest(), hashlib.sha256(data).digest())

    def test_with_vsftpd(self):
        self.run_sessions("vsftpd")

    def test_with_pyftpdlib(self):
        self.run_sessions("pyftpdlib")


if __name__ == "__main__":
    unittest.main()
