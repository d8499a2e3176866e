"""What the system tests of the listening agents (HTTP, ICAP) share: the
settings text of a section, a connect probe, a with block that runs an agent
while it serves, and a sandbox base that starts one agent, waits for its
listening socket and ends it at close."""

import contextlib
import socket

from sandbox import wait_for

AGENT_OUT = "/run/sandbox/agent.out"


def section_text(base, overrides=None):
    """The section's lines from the base settings with the overrides applied;
    a value of None leaves the key out."""
    s = dict(base)
    s.update(overrides or {})
    return "".join("%s = %s\n" % (k, v) for k, v in s.items() if v is not None)


def can_connect(host, port):
    try:
        socket.create_connection((host, port), timeout=1).close()
        return True
    except OSError:
        return False


@contextlib.contextmanager
def serving(sb, argv, port, env=None):
    """Runs argv in the sandbox for the body of the with, from the moment it
    listens on 127.0.0.1:port (AssertionError, with its standard error, when
    it ends before); SIGTERM ends it after the body. Yields a dict with
    "process" (the SandboxProcess); "status" and "stderr" are added once it
    has ended."""
    p = sb.spawn(argv, env=env)
    ended = {"process": p}
    try:
        wait_for(lambda: p.popen.poll() is not None or sb.call(can_connect, "127.0.0.1", port), 15,
                 "the agent's listening socket on port %d" % port)
        if p.popen.poll() is not None:
            raise AssertionError("the agent ended with %s: %s" % (p.popen.returncode,
                                                                  p.popen.stderr.read().decode(errors="replace")))
        yield ended
    finally:
        if p.popen.poll() is None:
            p.terminate()
        _, err = p.communicate(timeout=15)
        ended.update(status=p.popen.returncode, stderr=err)


class ListeningAgentBox:
    """Base of a sandbox that runs one agent listening on 127.0.0.1. A
    subclass sets `agent_path` (the program's path in the sandbox) and `port`,
    and makes `self.sb`; `self.agent` holds the running process or None."""

    agent_path = None
    port = None

    def start_agent(self, env=None, wait=True):
        out = open(self.sb.path(AGENT_OUT), "wb")
        self.agent = self.sb.spawn([self.agent_path], stdout=out, stderr=out, env=env)
        out.close()
        if wait:
            wait_for(lambda: self.agent.poll() is not None or self.sb.call(can_connect, "127.0.0.1", self.port),
                     15, "the agent's listening socket")
            if self.agent.poll() is not None:
                raise AssertionError("agent ended: %s" % self.agent_output())
        return self.agent

    def stop_agent(self):
        if self.agent is not None and self.agent.poll() is None:
            self.agent.signal(15)
            self.agent.wait(10)

    def agent_output(self):
        try:
            return self.sb.read(AGENT_OUT).decode(errors="replace")
        except FileNotFoundError:
            return ""

    def hops(self):
        return [r for r in self.sb.daemon.requests() if r["command"] == "HOP"]

    def dump(self):
        return "agent output:\n%s\n%s" % (self.agent_output(), self.sb.dump())

    def close(self):
        if self.agent is not None and self.agent.poll() is None:
            self.agent.signal(15)
            try:
                self.agent.wait(10)
            except Exception:
                self.agent.kill()
        self.sb.close()
