"""apache2 as a second origin server behind tolva_http in the system tests:
run in the sandbox on a loopback port of its own with its configuration,
logs, pid file and locks in AD (nothing of the system's configuration is
read, no system service is started). mpm_event serves connections at once
and keeps them alive; mod_deflate gzips text answers for a client that
offers gzip; files named *.br or *.gz go as they are, labelled with their
coding (the stacked *.gz.br as "gzip, br"); the access log's lines are
"<Host> <path>"."""

import os

APACHE = "/usr/sbin/apache2"
APACHE_PORT = 8083
AD = "/run/sandbox/apache"
MODULES = "/usr/lib/apache2/modules"


def apache_conf(servers="", port=APACHE_PORT, root=AD + "/www"):
    """The configuration: the main server's documents in root, and the
    virtual hosts given (%(d)s and %(port)d in them name AD and the port)."""
    mods = ("mpm_event", "authz_core", "mime", "filter", "deflate", "headers", "dir")
    loads = "".join("LoadModule %s_module %s/mod_%s.so\n" % (m, MODULES, m) for m in mods)
    return (loads + """ServerName 127.0.0.1
Listen 127.0.0.1:%(port)d
User nobody
Group nogroup
PidFile %(d)s/apache.pid
DefaultRuntimeDir %(d)s
Mutex file:%(d)s default
ErrorLog %(d)s/error.log
LogLevel warn
LogFormat "%%{Host}i %%U" test
CustomLog %(d)s/access.log test
KeepAlive On
MaxKeepAliveRequests 0
StartServers 1
ServerLimit 2
ThreadsPerChild 16
MaxRequestWorkers 32
DocumentRoot %(root)s
<Directory />
    Require all granted
</Directory>
TypesConfig /dev/null
AddType text/html .html
AddEncoding br .br
AddEncoding gzip .gz
RemoveType .gz .br
AddOutputFilterByType DEFLATE text/html text/plain
""" + servers) % {"d": AD, "port": port, "root": root}


def start_apache(box, files=None, conf=None):
    """Writes the files (paths under AD: bytes) and the configuration, then
    starts apache2 in the foreground and waits for its port."""
    sb = box.sb
    os.makedirs(sb.path(AD + "/www"), exist_ok=True)
    for path, data in (files or {}).items():
        os.makedirs(os.path.dirname(sb.path(AD + "/" + path)), exist_ok=True)
        sb.write(AD + "/" + path, data)
    # The workers run as nobody: they read the tree and write nothing.
    for root, dirs, names in os.walk(sb.path(AD)):
        for d in dirs:
            os.chmod(os.path.join(root, d), 0o755)
        for n in names:
            os.chmod(os.path.join(root, n), 0o644)
    os.chmod(sb.path(AD), 0o755)
    sb.write(AD + "/apache2.conf", conf or apache_conf())
    return box.start_peer([APACHE, "-f", AD + "/apache2.conf", "-d", AD, "-D", "FOREGROUND"], APACHE_PORT, "apache2")


def apache_requests(sb):
    """The access log's lines so far, as (Host, path)."""
    path = AD + "/access.log"
    if not sb.exists(path):
        return []
    return [tuple(l.split(" ", 1)) for l in sb.read(path).decode(errors="replace").splitlines()]
