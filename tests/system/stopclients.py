"""What the agents' stop tests share: marks (files in the sandbox) by which
clients say they are under way and the test says when to go on, a client
idle on a connection whose answers it has that times the agent's close,
and a client that comes after the stop. The functions run inside the
sandbox (sb.call, sb.start_call)."""

import os
import socket
import time

from sandbox import wait_for

MARK = "/run/sandbox/mark-%s"


def mark(name):
    with open(MARK % name, "w"):
        pass


def wait_mark(name, timeout):
    wait_for(lambda: os.path.exists(MARK % name), timeout, "the %s mark" % name)


def seconds_to_close(s, go, timeout):
    """Marks "idle", waits for the go mark, then the seconds until the peer
    closed the connection s (None when it did not within timeout)."""
    mark("idle")
    wait_mark(go, timeout)
    start = time.monotonic()
    try:
        closed = s.recv(1) == b""
    except ConnectionResetError:
        closed = True
    except socket.timeout:
        return None
    if not closed:
        return None
    mark("idle-closed")
    return time.monotonic() - start


def check_idle_and_newcomer(case, idle, newcomer_call, dump):
    """The test case's checks of an idle client (start_call of a function
    that returned seconds_to_close) and of a newcomer's (newcomer) call:
    the idle connection closed within a second of the stop, the newcomer
    got no answer."""
    closed_after = idle.result(30)
    case.assertIsNotNone(closed_after, dump)
    case.assertLess(closed_after, 1.0)
    case.assertIsNone(newcomer_call.result(30), dump)


def newcomer(port, request, status_of, timeout=15.0):
    """A client that comes after the stop: what status_of(socket) makes of
    the answer to its request, or None when it got none. It connects once
    the idle client saw its close, the worker's first act of a stop (the
    signal itself reaches the worker a moment after it is sent, and a
    client taken before that was taken before the stop)."""
    try:
        wait_mark("idle-closed", timeout)
    except AssertionError:
        pass  # the idle client's own check names that failure
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    except OSError:
        return None
    try:
        s.sendall(request)
        return status_of(s)
    except (EOFError, OSError):
        return None
    finally:
        s.close()
