"""The HTTP agent started with standard input closed: the first descriptor
it opens, 0, is its daemon connection, and it is served like any other
socket, so a request through the agent is scanned and delivered."""

import unittest

from http_agent import AGENT, PROXY_PORT, AgentCase, _can_connect, pattern
from sandbox import wait_for


class StdinClosed(AgentCase):
    start_agent = False

    def test_request_served_with_descriptor_0_free(self):
        box = self.box
        out = open(box.sb.path("/run/sandbox/agent.out"), "wb")
        box.agent = box.sb.spawn(["sh", "-c", 'exec 0<&- "$0"', AGENT], stdout=out, stderr=out)
        out.close()
        wait_for(lambda: box.agent.poll() is not None or box.sb.call(_can_connect, "127.0.0.1", PROXY_PORT),
                 15, "the agent's listening socket")
        self.assertIsNone(box.agent.poll(), box.dump())
        code, body, rc, err = box.curl("http://127.0.0.1:8080/bytes/3000")
        self.assertEqual((rc, code), (0, 200), err + box.dump())
        self.assertEqual(body, pattern(3000))


if __name__ == "__main__":
    unittest.main()
