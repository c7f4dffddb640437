"""The core of the HTTP test peers (console.py, update_service.py): an HTTP/1.1 server on 127.0.0.1
with a port of the system's choice, answering from a script and recording every request.

With --cert and --key it speaks HTTPS; each connection's handshake runs on its own thread, so a
client that fails it stops nothing else.

Output, one line each, flushed at once:
    port N                            once the socket listens
    {"method", "path", "headers", "body", "open"}
                                      one JSON object per request, written when the request has
                                      been read whole and before it is answered; "path" keeps the
                                      query, "headers" maps each name as received to its value
                                      (repeated names joined with ", "), "body" is base64, "open"
                                      counts the requests of that method and path (without its
                                      query) not yet answered, this one included
    {"event": "script"}               a script line from standard input has been taken

The script is a JSON object: "METHOD /path" (the path without its query) -> a list of answers,
used in turn, the last one repeating. An answer is an object:
    status        HTTP status, 200 when absent
    headers       object of header fields to send
    body          text sent as UTF-8, or
    body_base64   bytes, base64
    encoding      "gzip" or "deflate": the body is compressed and "Content-Encoding" set
    delay         seconds to wait before answering
    close         true: the connection is closed without an answer
    unsized       true: no "Content-Length" is sent; the body ends when the connection closes
A request that the script does not name is answered 404 with an empty body. A peer built on this
core may know further keys (its Handler's payload and write_payload).

A line on standard input holding a JSON object replaces the script and starts every list from its
first answer again. When standard input closes the peer ends, so it never outlives its test.
"""
import argparse
import base64
import gzip
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import time
import zlib

output_lock = threading.Lock()
script_lock = threading.Lock()
script = {}
turns = {}
open_lock = threading.Lock()
open_requests = {}


def emit(obj):
    line = json.dumps(obj, separators=(",", ":"))
    with output_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def set_script(new_script):
    global script, turns
    with script_lock:
        script = new_script
        turns = {}


def next_answer(method, path):
    return next_answer_for(method + " " + path.split("?", 1)[0])


def next_answer_for(key):
    """The next answer of the script's entry `key` ("METHOD /path", or a peer's own key)."""
    with script_lock:
        answers = script.get(key)
        if not answers:
            return {"status": 404}
        index = turns.get(key, 0)
        turns[key] = index + 1
        return answers[min(index, len(answers) - 1)]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The header and the body of an answer go out in separate writes: without this the body
    # waits for the client's delayed acknowledgement, some 40 ms per request.
    disable_nagle_algorithm = True

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def choose_answer(self, headers):
        """The answer to this request: the script's; a peer may decide otherwise."""
        return next_answer(self.command, self.path)

    def answered_with(self, answer):
        """Called with the answer just before it is sent (not for a connection closed unanswered)."""

    def payload(self, answer):
        """The bytes of the answer's body, before any encoding."""
        if "body_base64" in answer:
            return base64.b64decode(answer["body_base64"])
        return answer.get("body", "").encode("utf-8")

    def write_payload(self, answer, payload):
        """Sends the body once the header has gone."""
        self.wfile.write(payload)

    def write_head(self, answer, status, headers):
        """Sends the status line and the header fields (a list of name, value pairs)."""
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()

    def drop_connection(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def serve(self):
        self.open_key = self.command + " " + self.path.split("?", 1)[0]
        with open_lock:
            open_requests[self.open_key] = open_requests.get(self.open_key, 0) + 1
            now_open = open_requests[self.open_key]
        self.still_open = True
        try:
            self.answer_request(now_open)
        finally:
            self.answered()

    def answered(self):
        """The request no longer counts as open: its answer (or the closed connection) is on its way."""
        if self.still_open:
            self.still_open = False
            with open_lock:
                open_requests[self.open_key] -= 1

    def answer_request(self, now_open):
        body = self.read_body()
        headers = {}
        for name, value in self.headers.items():
            headers[name] = headers[name] + ", " + value if name in headers else value
        emit({"method": self.command, "path": self.path, "headers": headers,
              "body": base64.b64encode(body).decode("ascii"), "open": now_open})
        answer = self.choose_answer(headers)
        if answer.get("delay"):
            time.sleep(float(answer["delay"]))
        self.answered()
        if answer.get("close"):
            self.drop_connection()
            return
        payload = self.payload(answer)
        extra = dict(answer.get("headers", {}))
        encoding = answer.get("encoding")
        if encoding == "gzip":
            payload = gzip.compress(payload)
            extra["Content-Encoding"] = "gzip"
        elif encoding == "deflate":
            payload = zlib.compress(payload)
            extra["Content-Encoding"] = "deflate"
        self.answered_with(answer)
        try:
            headers = []
            if answer.get("unsized"):
                headers.append(("Connection", "close"))
                self.close_connection = True
            elif not any(k.lower() in ("content-length", "transfer-encoding") for k in extra):
                headers.append(("Content-Length", str(len(payload))))
            headers += [(name, str(value)) for name, value in extra.items()]
            self.write_head(answer, int(answer.get("status", 200)), headers)
            if self.command != "HEAD":
                self.write_payload(answer, payload)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = serve

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    tls = None

    def finish_request(self, request, client_address):
        if self.tls is not None:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        self.RequestHandlerClass(request, client_address, self)

    def handle_error(self, request, client_address):
        pass


def read_stdin(name):
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            new_script = json.loads(line)
        except ValueError:
            print("%s: not a JSON script line" % name, file=sys.stderr, flush=True)
            continue
        set_script(new_script)
        emit({"event": "script"})
    os._exit(0)


def main(name, handler=Handler, add_arguments=None, configure=None):
    """Runs a peer: `add_arguments(parser)` adds its own options, `configure(args)` reads them."""
    parser = argparse.ArgumentParser(prog=name)
    parser.add_argument("--script", default="{}")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    if add_arguments:
        add_arguments(parser)
    args = parser.parse_args()
    if configure:
        configure(args)
    set_script(json.loads(args.script))
    server = Server(("127.0.0.1", 0), handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.tls = context
    threading.Thread(target=read_stdin, args=(name,), daemon=True).start()
    with output_lock:
        print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()
