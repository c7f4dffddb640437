#!/usr/bin/env python3
"""A small HTTP peer for the network-check tests, on loopback with a port of the system's choice.

It prints "port <n>" once it listens, then one line "GET <path>" for every request it gets:
  /ok    200 with the body "hello"
  /error 500 with the body "boom"
  /slow  waits 3 s, then 200 with the body "late"
anything else 404 with an empty body.
"""
import http.server
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        print("GET " + self.path, flush=True)
        status, body = {"/ok": (200, b"hello"), "/error": (500, b"boom")}.get(self.path, (404, b""))
        if self.path == "/slow":
            time.sleep(3)
            status, body = 200, b"late"
        try:
            self.send_response(status)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("port %d" % server.server_address[1], flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    sys.exit(0)
