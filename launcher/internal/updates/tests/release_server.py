#!/usr/bin/env python3
"""A loopback HTTPS release server for the updater's tests.

    release_server.py CONFIG LOG

CONFIG is a JSON file: {"cert": PEM, "key": PEM, "routes": [ROUTE, ...]}, each ROUTE
{"host": NAME, "path": PATH-WITH-QUERY, "status": 200, "headers": {NAME: VALUE},
 "body": TEXT or "body_file": PATH, "stall_after": BYTES, "pace": [BYTES, SECONDS],
 "hold": [BYTES, PATH]}. Requests are routed by their Host header and path, as CONFIG says at the
time of the request; a route with "stall_after" announces its whole body, sends that many bytes
and then holds the connection until the client leaves; a route with "pace" sends its body in
pieces of BYTES with a pause of SECONDS before each; a route with "hold" sends BYTES of its body
and the rest once the file PATH exists (so that a test sees a partial download for as long as it
needs). Unknown routes answer 404. Every request is appended to LOG as a JSON line
{"host", "path", "user_agent", "accept"}.

The server listens on 127.0.0.1 on a free port, prints the port on a line of its own, and ends
when its standard input closes.
"""

import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STALL_LIMIT_SECONDS = 60


def main():
    config_path, log_path = sys.argv[1], sys.argv[2]
    def load():
        with open(config_path, encoding="utf-8") as f:
            return json.load(f)

    config = load()
    log_lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True

        def log_message(self, format, *args):
            pass

        def do_GET(self):
            host = self.headers.get("Host", "")
            if host.count(":") == 1:
                host = host.split(":")[0]
            with log_lock, open(log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps({
                    "host": host,
                    "path": self.path,
                    "user_agent": self.headers.get("User-Agent"),
                    "accept": self.headers.get("Accept"),
                }) + "\n")
            routes = {(r["host"], r["path"]): r for r in load()["routes"]}
            route = routes.get((host, self.path))
            if route is None:
                self.answer(404, {}, b"not found\n")
                return
            if "body_file" in route and not {"stall_after", "pace", "hold"} & route.keys():
                self.answer_file(route.get("status", 200), route.get("headers", {}), route["body_file"])
                return
            if "body_file" in route:
                with open(route["body_file"], "rb") as f:
                    body = f.read()
            else:
                body = route.get("body", "").encode("utf-8")
            self.answer(route.get("status", 200), route.get("headers", {}), body, route.get("stall_after"),
                        route.get("pace"), route.get("hold"))

        def answer_file(self, status, headers, path):
            # Streamed, so that a large archive is never held in memory.
            with open(path, "rb") as f:
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(os.fstat(f.fileno()).st_size))
                self.end_headers()
                while chunk := f.read(1 << 20):
                    self.wfile.write(chunk)
                self.wfile.flush()

        def answer(self, status, headers, body, stall_after=None, pace=None, hold=None):
            self.send_response(status)
            for name, value in headers.items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if pace is not None:
                size, pause = pace
                for at in range(0, len(body), size):
                    time.sleep(pause)
                    self.wfile.write(body[at:at + size])
                    self.wfile.flush()
                return
            if hold is not None:
                size, release = hold
                self.wfile.write(body[:size])
                self.wfile.flush()
                deadline = time.monotonic() + STALL_LIMIT_SECONDS
                while not os.path.exists(release):
                    if time.monotonic() > deadline:
                        self.close_connection = True
                        return
                    time.sleep(0.02)
                self.wfile.write(body[size:])
                self.wfile.flush()
                return
            if stall_after is None:
                self.wfile.write(body)
                self.wfile.flush()
                return
            self.wfile.write(body[:stall_after])
            self.wfile.flush()
            # Hold the connection until the client goes away.
            self.connection.settimeout(STALL_LIMIT_SECONDS)
            try:
                while self.connection.recv(4096):
                    pass
            except (OSError, ssl.SSLError):
                pass
            self.close_connection = True

    class Server(ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            # A client that leaves in the middle of a body is one of the cases under test.
            if not isinstance(sys.exc_info()[1], (OSError, ssl.SSLError)):
                super().handle_error(request, client_address)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(config["cert"], config["key"])
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.buffer.read()
    # Open connections and stalled answers end with the process.
    os._exit(0)


if __name__ == "__main__":
    main()
