"""Many answers on one connection through tolva_http, each body checked by
its SHA256 against what the origin serves: raw clients that pipeline twenty
GETs of objects from 1 KiB to 8 MiB on several connections of one worker at
once, from nginx and from apache2, and apt-get itself (which pipelines its downloads) updating from and
installing out of a Debian-style repository behind the proxy, its infected
package refused."""

import hashlib
import os
import random
import subprocess
import unittest

from apache_origin import APACHE_PORT, apache_conf, start_apache
from digests import orders_of, pipelined
from http_agent import EICAR, PROXY_PORT, AgentCase
from sandbox import installed, needs_peers, require_peers
from test_http_nginx import ND, NGINX_CONF, NGINX_PORT

# Below and above the sizes the agent treats apart: a rest small enough to
# leave with the header, one send step, the pages a spool keeps for the next
# object.
SIZES = [1024, 5000, 16 << 10, (16 << 10) + 1, 65536, 100_000, 258_380, 303_713, 458_434, 1 << 20,
         (1 << 20) + 7, 2_000_000, 3 << 20, 4_500_000, 6_000_000, (8 << 20) - 1, 8 << 20, (8 << 20) + 1,
         7_000_001, 12_345]

APT_ROOT = "/run/sandbox/apt"
REPO = ND + "/www/debian"


def _deb(tree, name, payload):
    """A package that installs one file, uncompressed so that its bytes are
    plain in the archive: the .deb's bytes."""
    pkg = os.path.join(tree, name)
    os.makedirs(pkg + "/DEBIAN")
    os.makedirs(pkg + "/usr/share/" + name)
    with open(pkg + "/usr/share/%s/payload" % name, "wb") as f:
        f.write(payload)
    with open(pkg + "/DEBIAN/control", "w") as f:
        f.write("Package: %s\nVersion: 1.0\nArchitecture: all\nMaintainer: Test <test@example.org>\n"
                "Description: payload of %d bytes\n" % (name, len(payload)))
    out = os.path.join(tree, name + ".deb")
    subprocess.run(["dpkg-deb", "-Znone", "--root-owner-group", "--build", pkg, out], check=True,
                   stdout=subprocess.DEVNULL)
    with open(out, "rb") as f:
        return f.read()


def _apt_options():
    r = APT_ROOT
    opts = {
        "Dir::Etc::SourceList": r + "/sources.list", "Dir::Etc::SourceParts": r + "/none",
        "Dir::Etc::Parts": r + "/none", "Dir::Etc::PreferencesParts": r + "/none",
        "Dir::Etc::Preferences": r + "/none/prefs", "Dir::State": r + "/state",
        "Dir::State::status": r + "/root/var/lib/dpkg/status", "Dir::Cache": r + "/cache",
        "Dir::Log": r + "/log", "Debug::NoLocking": "1", "APT::Sandbox::User": "root",
        "Acquire::http::Proxy": "http://127.0.0.1:%d" % PROXY_PORT, "Acquire::http::Pipeline-Depth": "10",
        "Acquire::Languages": "none", "APT::Get::AllowUnauthenticated": "1",
        "DPkg::Options::": "--root=" + r + "/root", "Dpkg::Use-Pty": "0",
    }
    argv = []
    for k, v in opts.items():
        argv += ["-o", "%s=%s" % (k, v)]
    argv += ["-o", "DPkg::Options::=--admindir=%s/root/var/lib/dpkg" % r,
             "-o", "DPkg::Options::=--force-not-root", "-o", "DPkg::Options::=--force-script-chrootless"]
    return argv


@needs_peers(nginx=installed("nginx"), apache2=installed("apache2"))
class PipelinedAnswers(AgentCase):
    settings = {"num_thrd": "1"}

    @classmethod
    def prepare(cls):
        sb = cls.box.sb
        for sub in ("www/trailer", "www/obj", "body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(sb.path("%s/%s" % (ND, sub)), exist_ok=True)
        rnd = random.Random(42)
        cls.objects = {}
        for i, n in enumerate(SIZES):
            data = rnd.randbytes(n)
            name = "obj/%02d-%d.bin" % (i, n)
            sb.write(ND + "/www/" + name, data)
            cls.objects[name] = (n, hashlib.sha256(data).hexdigest())
        sb.write(ND + "/nginx.conf", NGINX_CONF)
        cls.box.start_peer(["/usr/sbin/nginx", "-c", ND + "/nginx.conf", "-p", ND], NGINX_PORT, "nginx")
        start_apache(cls.box, conf=apache_conf(root=ND + "/www"))

    def test_pipelined_bodies_are_the_origins(self):
        for server, port in (("nginx", NGINX_PORT), ("apache2", APACHE_PORT)):
            url = "http://127.0.0.1:%d/" % port
            orders = orders_of(url + n for n in self.objects)
            results = self.box.sb.call(pipelined, PROXY_PORT, orders, timeout=300)
            for k, (order, got) in enumerate(zip(orders, results)):
                with self.subTest(server=server, connection=k):
                    want = [(200,) + self.objects[u[len(url):]] for u in order]
                    self.assertEqual(got, want, self.box.dump())

    def test_apt_downloads_and_installs_through_the_proxy(self):
        require_peers(apt=installed("apt-get"), dpkg=installed("dpkg-deb"))
        sb = self.box.sb
        tree = sb.path("/run/sandbox/debs")
        os.makedirs(tree, exist_ok=True)
        os.makedirs(sb.path(REPO + "/pool"), exist_ok=True)
        rnd = random.Random(7)
        sizes = {"pk-tiny": 40 << 10, "pk-small": 200_000, "pk-mid": 1_000_000, "pk-big": 3 << 20,
                 "pk-huge": 9 << 20, "pk-odd": 777_777, "pk-two": 2 << 20}
        stanzas = []
        for name, size in list(sizes.items()) + [("pk-eicar", 0)]:
            payload = EICAR + b"\n" if name == "pk-eicar" else rnd.randbytes(size)
            deb = _deb(tree, name, payload)
            sb.write(REPO + "/pool/%s_1.0_all.deb" % name, deb)
            stanzas.append("Package: %s\nVersion: 1.0\nArchitecture: all\nMaintainer: Test <test@example.org>\n"
                           "Filename: pool/%s_1.0_all.deb\nSize: %d\nSHA256: %s\nDescription: test\n"
                           % (name, name, len(deb), hashlib.sha256(deb).hexdigest()))
        packages = "\n".join(stanzas).encode()
        sb.write(REPO + "/dists/t/main/binary-all/Packages", packages)
        sb.write(REPO + "/dists/t/Release",
                 ("Suite: t\nCodename: t\nArchitectures: all\nComponents: main\nSHA256:\n %s %d main/binary-all/Packages\n"
                  % (hashlib.sha256(packages).hexdigest(), len(packages))).encode())
        for sub in ("none", "state/lists/partial", "cache/archives/partial", "log", "root/var/lib/dpkg/info",
                    "root/var/lib/dpkg/updates"):
            os.makedirs(sb.path(APT_ROOT + "/" + sub), exist_ok=True)
        sb.write(APT_ROOT + "/root/var/lib/dpkg/status", b"")
        sb.write(APT_ROOT + "/sources.list",
                 b"deb [trusted=yes arch=all] http://127.0.0.1:%d/debian t main\n" % NGINX_PORT)
        apt = ["apt-get", "-q", "-y"] + _apt_options()
        env = {"DEBIAN_FRONTEND": "noninteractive"}
        r = sb.run(apt + ["update"], timeout=120, env=env)
        self.assertEqual(r.returncode, 0, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace"))
        # The clean packages in one go, pipelined as apt does.
        r = sb.run(apt + ["install"] + list(sizes), timeout=300, env=env)
        out = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
        self.assertEqual(r.returncode, 0, out + self.box.dump())
        self.assertNotIn("Hash Sum mismatch", out)
        for name in sizes:
            with self.subTest(package=name):
                with open(sb.path("/run/sandbox/debs/%s/usr/share/%s/payload" % (name, name)), "rb") as f:
                    want = f.read()
                with open(sb.path(APT_ROOT + "/root/usr/share/%s/payload" % name), "rb") as f:
                    self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(want).digest())
        # The infected one is refused: apt gets the proxy's page, not the package.
        r = sb.run(apt + ["install", "pk-eicar"], timeout=120, env=env)
        out = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
        self.assertNotEqual(r.returncode, 0, out)
        self.assertFalse(os.path.exists(sb.path(APT_ROOT + "/root/usr/share/pk-eicar/payload")))
        self.assertFalse(os.path.exists(sb.path(APT_ROOT + "/cache/archives/pk-eicar_1.0_all.deb")))


if __name__ == "__main__":
    unittest.main()
