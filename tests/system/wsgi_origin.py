"""A WSGI origin on werkzeug's server (run inside the sandbox as a script):
it reads a request's header names as CGI does, '_' and '-' alike, and
decodes a chunked body. Every request is answered 200 with
"sha256 <hex> <length> te=<Transfer-Encoding as it read it>" of the body
it read (squid sends an adapted body of its own chunked)."""

import hashlib
import sys

from werkzeug.serving import run_simple
from werkzeug.wrappers import Request, Response


def app(environ, start_response):
    data = Request(environ).get_data()
    text = "sha256 %s %d te=%s" % (hashlib.sha256(data).hexdigest(), len(data),
                                   environ.get("HTTP_TRANSFER_ENCODING", ""))
    return Response(text, content_type="text/plain")(environ, start_response)


if __name__ == "__main__":
    print("ready", flush=True)
    run_simple(sys.argv[1], int(sys.argv[2]), app, threaded=True)
