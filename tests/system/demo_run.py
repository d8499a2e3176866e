"""The main job's run (scripts/demo builds, then runs this in
tests/system with TOLVA_BUILD_DIR set; CTest runs it on the test build):
tolva_cli scans a sample tree beside the stand-in daemon, then tolva_http
passes a clean object from a small origin server byte for byte and answers
the EICAR test file with its block page. Exit status 0 when every check
holds."""
import subprocess
import sys

from agentbox import can_connect
from http_agent import PROXY_PORT, pattern, settings_text
from sandbox import OPT_BIN, Sandbox, wait_for

# The standard 68-byte antivirus test string, put together at run time so
# that no file of the repository holds it whole.
EICAR = ("X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*").encode()
assert len(EICAR) == 68

CLI = OPT_BIN + "/tolva_cli"
HTTP = OPT_BIN + "/tolva_http"
SAMPLE = {
    "/tmp/sample/report.txt": b"Quarterly report: nothing to see here.\n",
    "/tmp/sample/docs/notes.md": b"# Notes\nAll clean.\n",
    "/tmp/sample/downloads/eicar.com": EICAR,
}
CLEAN_SIZE = 300000
ORIGIN = "http://127.0.0.1:8080"
ORIGIN_SCRIPT = "/run/sandbox/http_origin.py"


def show(sb, argv):
    print("$ " + " ".join(a.replace(OPT_BIN + "/", "") for a in argv))
    r = sb.run(argv, timeout=60)
    sys.stdout.write(r.stdout.decode())
    sys.stdout.write("".join("  (stderr) " + l + "\n" for l in r.stderr.decode().splitlines()))
    print("exit status: %d\n" % r.returncode)
    return r.returncode


def fetch(sb, url):
    """curl through the proxy: (status, body)."""
    print("$ curl -x http://127.0.0.1:%d %s" % (PROXY_PORT, url))
    r = sb.run(["curl", "-sS", "--max-time", "20", "-x", "http://127.0.0.1:%d" % PROXY_PORT, "-o", "/tmp/got",
                "-w", "%{http_code}", url], timeout=60)
    body = sb.read("/tmp/got") if sb.exists("/tmp/got") else b""
    status = int(r.stdout.decode() or "0")
    print("HTTP status %d, %d bytes%s" % (status, len(body), ("; curl: " + r.stderr.decode().strip())
                                         if r.returncode else ""))
    return status, body


def seen(daemon, part):
    """The HOP requests for objects whose name holds part, as printed."""
    hops = [r for r in daemon.requests() if r["command"] == "HOP" and part in r["items"].get("display", "")]
    for r in hops:
        fd = r["extra"]["fd"]
        print("  %s  (inode %d, opened %s, %d links, %d bytes)" % (r["items"]["display"], fd["ino"], fd["mode"],
                                                                  fd["nlink"], fd["size"]))
    return hops


with open("http_origin.py") as f:
    files = dict(SAMPLE, **{ORIGIN_SCRIPT: f.read()})
with Sandbox(programs=["tolva_cli", "tolva_http"], files=files) as sb:
    daemon = sb.start_daemon(settings={
        "cli": 'syslog_facility="local0"\nsyslog_class="summall"\n',
        "http": settings_text({"num_proc": "1", "syslog_class": '"summall"'})})
    print("stand-in scanning daemon running in the sandbox (pid %d)\n" % daemon.pid)
    print("== the scan client ==\n")
    statuses = [
        show(sb, [CLI, "/tmp/sample/report.txt"]),
        show(sb, [CLI, "/tmp/sample/downloads/eicar.com"]),
        show(sb, [CLI, "--subdir", "/tmp/sample"]),
    ]
    print("the daemon saw these objects, each with the file's own descriptor:")
    cli_hops = seen(daemon, "/tmp/sample")

    print("\n== the HTTP proxy tolva_http in front of an origin server ==\n")
    origin = sb.spawn(["python3", ORIGIN_SCRIPT, "127.0.0.1", "8080"], stdout=subprocess.DEVNULL, stderr=None)
    agent = sb.spawn([HTTP], stdout=None, stderr=None)
    try:
        wait_for(lambda: sb.call(can_connect, "127.0.0.1", 8080), 15, "the origin server")
        wait_for(lambda: agent.poll() is not None or sb.call(can_connect, "127.0.0.1", PROXY_PORT), 15, "tolva_http")
        print("origin on 127.0.0.1:8080, tolva_http (pid %d) on 127.0.0.1:%d\n" % (agent.pid, PROXY_PORT))
        clean_status, clean_body = fetch(sb, ORIGIN + "/bytes/%d" % CLEAN_SIZE)
        clean_ok = clean_status == 200 and clean_body == pattern(CLEAN_SIZE)
        print("delivered byte for byte: %s\n" % ("yes" if clean_ok else "NO"))
        eicar_status, eicar_body = fetch(sb, ORIGIN + "/eicar")
        blocked = eicar_status == 403 and b"EICAR-Test-File" in eicar_body and EICAR not in eicar_body
        print("the block page came instead of the object:\n  %s\n" % eicar_body.decode(errors="replace").strip())
        print("the daemon saw these objects, each the proxy's unlinked spool file:")
        http_hops = seen(daemon, ORIGIN[len("http://"):])
        lines = wait_for(lambda: (lambda ls: ls if len(ls) >= 2 else None)(
            [l["msg"] for l in sb.syslog() if "action=" in l["msg"] and "8080" in l["msg"]]), 10, "the summary lines")
        print("\ntolva_http's summary lines:")
        for line in lines:
            print("  " + line)
    finally:
        agent.signal(15)
        agent.wait(10)
        origin.kill()
    daemon.stop()

fds = [h["extra"]["fd"] for h in http_hops]
spooled = len(fds) == 2 and fds[0]["size"] == CLEAN_SIZE and all(f["nlink"] == 0 for f in fds)
ok = statuses == [0, 3, 3] and len(cli_hops) >= 4 and clean_ok and blocked and spooled
print("\ndemo %s: clean file accepted (0), EICAR test file rejected (3); through tolva_http the clean object "
      "arrived intact and the EICAR test file got the block page" % ("passed" if ok else "FAILED"))
sys.exit(0 if ok else 1)
