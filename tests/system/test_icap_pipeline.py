"""Many objects on the connections of one tolva_icap worker, each body
checked by its SHA256: raw ICAP clients that send twenty RESPMODs of
distinct random objects from 1 KiB to 8 MiB back to back on one connection,
several connections at once; and curl fetching such objects from nginx
through squid, which keeps its ICAP connections for the next transaction,
several transfers at once."""

import hashlib
import os
import random
import socket
import threading
import time
import unittest

from digests import at_once
from icap_agent import ICAP_PORT, _can_connect, _Reader, chunked, read_answer, respmod
from sandbox import installed, needs_peers, wait_for
from squidbox import SQUID_PORT, SquidCase
from test_http_nginx import ND, NGINX_CONF, NGINX_PORT

SIZES = [1024, 5000, 16 << 10, 61440, 61441, 65536, 100_000, 258_380, 303_713, 1 << 20, (1 << 20) + 7,
         2_000_000, 3 << 20, 4_500_000, (8 << 20) - 1, 8 << 20, 7_000_001, 12_345, 999, 458_434]


def _objects(seed):
    rnd = random.Random(seed)
    return [rnd.randbytes(n) for n in SIZES]


def _respmod_pipeline(seeds, bound=240.0):
    """On a connection per seed, all at once: the objects of that seed as
    RESPMODs sent back to back, then every answer read; per connection the
    (status, body sha256) of each answer, the body being what the agent
    returned (or the original's for a 204)."""
    results = [None] * len(seeds)

    def one(k):
        bodies = _objects(seeds[k])
        s = socket.create_connection(("127.0.0.1", ICAP_PORT), timeout=bound)
        try:
            data = b"".join(respmod(b, url="http://origin.test/%d/%d" % (k, i))[:-len(chunked(b))] +
                            chunked(b, 65536) for i, b in enumerate(bodies))
            sender = threading.Thread(target=s.sendall, args=(data,))
            sender.start()
            r = _Reader(s, time.monotonic() + bound)
            got = []
            for b in bodies:
                status, _, _, body, _ = read_answer(r)
                got.append((status, hashlib.sha256(b if body is None else body).hexdigest()))
            sender.join(bound)
            results[k] = got
        finally:
            s.close()

    at_once(one, len(seeds), bound)
    return results


@needs_peers(nginx=installed("nginx"))
class ManyObjects(SquidCase):
    settings = dict(SquidCase.settings, num_thrd="1")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        sb = cls.box.sb
        try:
            for sub in ("www/trailer", "www/obj", "body", "proxy", "fastcgi", "uwsgi", "scgi"):
                os.makedirs(sb.path("%s/%s" % (ND, sub)), exist_ok=True)
            cls.files = {}
            for i, data in enumerate(_objects(99)):
                name = "obj/%02d-%d.bin" % (i, len(data))
                sb.write(ND + "/www/" + name, data)
                cls.files[name] = hashlib.sha256(data).hexdigest()
            sb.write(ND + "/nginx.conf", NGINX_CONF)
            out = open(sb.path("/run/sandbox/nginx.out"), "wb")
            sb.spawn(["/usr/sbin/nginx", "-c", ND + "/nginx.conf", "-p", ND], stdout=out, stderr=out)
            out.close()
            wait_for(lambda: sb.call(_can_connect, "127.0.0.1", NGINX_PORT), 20, "nginx")
        except BaseException:
            cls.box.close()
            raise

    def test_pipelined_respmods_return_each_object(self):
        seeds = [1, 2, 3, 4]
        results = self.box.sb.call(_respmod_pipeline, seeds, timeout=300)
        for seed, got in zip(seeds, results):
            want = [("ICAP/1.0 200 OK", hashlib.sha256(b).hexdigest()) for b in _objects(seed)]
            self.assertEqual(got, want, "seed %d\n%s" % (seed, self.dump()))

    def test_parallel_transfers_through_squid(self):
        names = list(self.files)
        argv = ["curl", "-sS", "--max-time", "120", "-Z", "--parallel-max", "4", "-x",
                "http://127.0.0.1:%d" % SQUID_PORT]
        for i, name in enumerate(names + names[::-1]):
            argv += ["-o", "/run/sandbox/dl%02d" % i, "http://127.0.0.1:%d/%s" % (NGINX_PORT, name)]
        r = self.box.sb.run(argv, timeout=200)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace") + self.dump())
        for i, name in enumerate(names + names[::-1]):
            with self.subTest(object=name, transfer=i):
                data = self.box.sb.read("/run/sandbox/dl%02d" % i)
                self.assertEqual(hashlib.sha256(data).hexdigest(), self.files[name])


if __name__ == "__main__":
    unittest.main()
