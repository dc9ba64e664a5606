#!/usr/bin/env python3
"""A stand-in for the routing directory, for tests: an HTTPS server on
127.0.0.1 that answers GET /v100/queryRHS.cgi?... the way the directory does.

    routingserver.py --cert server.pem --key server.key --mode full \
                     --log requests.log [--max-requests 1] [--time-limit 60]

It binds a free port of 127.0.0.1, prints that port on a line of its own and
serves one request at a time. It ends after --max-requests answered requests,
after --time-limit seconds, or when its standard input is closed, whichever
comes first.

Every request that arrives is written to the --log file as one line:
the request target, the User-Agent header and the Content-Type header,
separated by tabs. A connection that fails its TLS handshake writes nothing.

Modes:
    full     200 with glnFrom, glnVia, glnVia2 and glnTo; a padding field in
             front puts the glnFrom value across byte 1023 of the body
    partial  200 without glnVia2, written over several lines with blanks
             round the values
    404      the directory knows no route to the recipient
    500      the directory fails

Standard library only.
"""

import argparse
import http.server
import os
import select
import ssl
import sys
import time

FULL_ANSWER = (
    '{"note":"' + "x" * 996 + '",'
    '"glnFrom":"7601234567890","glnVia":"7601987654328",'
    '"glnVia2":"7601555555552","glnTo":"7601444444448"}'
)

PARTIAL_ANSWER = (
    "{\r\n"
    '  "glnFrom" : "7601234567890",\r\n'
    '  "GLNVIA":\t" 7601987654328",\n'
    '  "glnTo": "7601444444448"\n'
    "}\n"
)

ANSWERS = {
    "full": (200, FULL_ANSWER),
    "partial": (200, PARTIAL_ANSWER),
    "404": (404, '{"error":"no route"}'),
    "500": (500, '{"error":"internal"}'),
}


def make_handler(mode, log_path, counter):
    status, body = ANSWERS[mode]
    payload = body.encode("utf-8")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        timeout = 10  # a silent client cannot hold the server

        def do_GET(self):  # noqa: N802 (name given by the base class)
            with open(log_path, "a", encoding="utf-8") as log:
                log.write(
                    "%s\t%s\t%s\n"
                    % (
                        self.path,
                        self.headers.get("User-Agent", ""),
                        self.headers.get("Content-Type", ""),
                    )
                )
            counter[0] += 1
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(payload)
            self.close_connection = True

        def log_message(self, format, *args):  # noqa: A002
            pass

    return Handler


class Server(http.server.HTTPServer):
    def handle_error(self, request, client_address):
        pass  # a client that hangs up is no failure of the server


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--mode", choices=sorted(ANSWERS), default="full")
    parser.add_argument("--log", required=True)
    parser.add_argument("--max-requests", type=int, default=1)
    parser.add_argument("--time-limit", type=float, default=60.0)
    args = parser.parse_args()

    open(args.log, "a", encoding="utf-8").close()
    counter = [0]
    server = Server(("127.0.0.1", 0), make_handler(args.mode, args.log, counter))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.timeout = 0

    print(server.server_address[1], flush=True)

    deadline = time.monotonic() + args.time_limit
    stdin_fd = sys.stdin.fileno()
    watched = [server.socket, stdin_fd]
    try:
        while counter[0] < args.max_requests:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            ready, _, _ = select.select(watched, [], [], remaining)
            if stdin_fd in ready and not os.read(stdin_fd, 4096):
                break
            if server.socket in ready:
                server.handle_request()
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
