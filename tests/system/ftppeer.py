"""The real FTP peers of the system tests: client and server hosts routed
through the sandbox with the control connection redirected to the agent,
vsftpd, ProFTPD and pyftpdlib started inside a sandbox (host or another
host), and a Python ftplib session run on a host of the sandbox."""

import ftplib
import os
import subprocess

from proxytest import can_connect
from sandbox import wait_for

# The Debian interpreter that python3-pyftpdlib installs into.
PYFTPD = "/usr/bin/python3"

VSFTPD_CONF = """listen=YES
listen_ipv6=NO
listen_address=%s
listen_port=21
background=NO
anonymous_enable=YES
anon_root=%s
no_anon_password=YES
local_enable=NO
write_enable=NO
pasv_enable=YES
seccomp_sandbox=NO
secure_chroot_dir=/run/vsftpd/empty
xferlog_enable=NO
vsftpd_log_file=/run/sandbox/vsftpd.log
isolate=NO
isolate_network=NO
"""


# Debian's ProFTPD, unpacked by scripts/setup into a tree of its own (its
# package conflicts with vsftpd's).
PROFTPD_TREE = "/var/lib/tolva-tests/proftpd"

# ProFTPD as a user logs in: alice in a file of its own, writable root,
# resumed and appended transfers allowed, MODE Z from its deflate module.
PROFTPD_CONF = """ServerType standalone
ServerName "proftpd"
DefaultServer on
UseIPv6 off
DefaultAddress %(addr)s
SocketBindTight on
Port 21
User nobody
Group nogroup
Umask 022
PidFile /run/sandbox/proftpd.pid
ScoreboardFile /run/sandbox/proftpd.scoreboard
DelayEngine off
WtmpLog off
UseReverseDNS off
SystemLog /run/sandbox/proftpd.log
TransferLog none
AuthOrder mod_auth_file.c
AuthPAM off
AuthUserFile /run/sandbox/proftpd.passwd
AuthGroupFile /run/sandbox/proftpd.group
RequireValidShell off
DefaultRoot ~
AllowOverwrite on
AllowStoreRestart on
AllowRetrieveRestart on
ModulePath %(tree)s/usr/lib/proftpd
LoadModule mod_deflate.c
DeflateEngine on
"""


def have_proftpd():
    return os.access(PROFTPD_TREE + "/usr/sbin/proftpd", os.X_OK)


def routed_hosts(sb, names, agent_port):
    """Hosts routed through the sandbox, which redirects their FTP control
    connections (port 21) to the agent's port."""
    hosts = [sb.add_host(n) for n in names]
    for h in hosts:
        sb.run(["ip", "route", "add", "default", "via", h["local"]], host=h["name"])
    script = ("sysctl -qw net.ipv4.ip_forward=1 && nft add table ip nat && "
              "nft 'add chain ip nat pre { type nat hook prerouting priority -100 ; }' && "
              "nft add rule ip nat pre tcp dport 21 redirect to :%d" % agent_port)
    r = sb.run(["sh", "-c", script])
    if r.returncode != 0:
        raise AssertionError("cannot set the redirect: %s" % r.stderr.decode(errors="replace"))
    return hosts


def have_pyftpdlib():
    try:
        return subprocess.run([PYFTPD, "-c", "import pyftpdlib"], capture_output=True).returncode == 0
    except OSError:
        return False


# What vsftpd adds to offer AUTH TLS and SSL (optional for every login).
VSFTPD_TLS = """ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=NO
force_anon_data_ssl=NO
rsa_cert_file=/run/sandbox/vsftpd.pem
rsa_private_key_file=/run/sandbox/vsftpd.key
"""


def start_ftp_server(sb, kind, addr, root, host=None, login=("alice", "s3cret-ftp"), tls=False):
    """vsftpd (anonymous, read-only; with tls, AUTH offered), pyftpdlib or
    ProFTPD (login, writable) on addr:21 serving root; returns the process
    once it takes connections."""
    out = open(sb.path("/run/sandbox/%s.out" % kind), "wb")
    if kind == "pyftpdlib":
        argv = [PYFTPD, "-m", "pyftpdlib", "-i", addr, "-p", "21", "-w", "-d", root, "-u", login[0], "-P", login[1]]
    elif kind == "proftpd":
        os.makedirs(sb.path(root), exist_ok=True)
        os.chmod(sb.path(root), 0o777)
        digest = sb.run(["openssl", "passwd", "-6", login[1]]).stdout.decode().strip()
        sb.write("/run/sandbox/proftpd.passwd", "%s:%s:65534:65534::%s:/bin/false\n" % (login[0], digest, root),
                 mode=0o600)
        sb.write("/run/sandbox/proftpd.group", "nogroup:x:65534:\n", mode=0o600)
        sb.write("/run/sandbox/proftpd.conf", PROFTPD_CONF % {"addr": addr, "tree": PROFTPD_TREE})
        argv = [PROFTPD_TREE + "/usr/sbin/proftpd", "--nodaemon", "-c", "/run/sandbox/proftpd.conf"]
    else:
        os.makedirs(sb.path("/run/vsftpd/empty"), exist_ok=True)
        conf = VSFTPD_CONF % (addr, root)
        if tls:
            r = sb.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=ftp.example",
                        "-days", "2", "-keyout", "/run/sandbox/vsftpd.key", "-out", "/run/sandbox/vsftpd.pem"],
                       timeout=60)
            if r.returncode != 0:
                raise AssertionError("no certificate: %r" % r.stderr)
            conf += VSFTPD_TLS
        sb.write("/run/sandbox/vsftpd.conf", conf)
        argv = ["vsftpd", "/run/sandbox/vsftpd.conf"]
    try:
        p = sb.spawn(argv, host=host, stdout=out, stderr=out)
    finally:
        out.close()
    wait_for(lambda: p.poll() is not None or sb.call(can_connect, 21, addr, host=host), 20, kind)
    if p.poll() is not None:
        raise AssertionError("%s ended: %s" % (kind, sb.read("/run/sandbox/%s.out" % kind)))
    return p


def ftp_session(sb, addr, login, fn, passive=True, trust=False, host=None, timeout=15):
    """fn(ftplib.FTP logged in at addr:21) run on host; its result."""

    def run():
        f = ftplib.FTP()
        f.trust_server_pasv_ipv4_address = trust
        f.connect(addr, 21, timeout=timeout)
        f.login(*login)
        f.set_pasv(passive)
        try:
            return fn(f)
        finally:
            f.close()

    return sb.call(run, host=host, timeout=timeout * 2)
