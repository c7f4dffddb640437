#!/usr/bin/env python3
"""The test console: an HTTP/1.1 peer on 127.0.0.1 with a port of the system's choice, answering
from a script and recording every request.

    console.py [--script JSON] [--cert PEM --key PEM] [--token-lifetime SECONDS [--revoke]]

Its output, its script and its answers are those of the shared core, scripted_peer.py, with these
additions:

    "*"               a script key that answers every request the script does not name
    gzip_bomb         answer key: that many zero bytes, sent gzip-compressed with
                      "Content-Encoding: gzip" (1 GiB is some 1 MB on the wire)
    huge              answer key: a body of that many bytes ("x"), streamed, never held whole
    page              answer key: true sends a captive portal's HTML page ("Content-Type:
                      text/html") in place of whatever the body would be

    Answers that misbehave as proxies, portals and overloaded servers do (answer keys):
    drip              bytes a second: the body (its text, the page or the huge one) goes out
                      in chunked encoding at that rate, a chunk every tenth of a second or every
                      byte, whichever is longer, until it ends or the client leaves
    broken_chunk      true: the body goes out in chunked encoding, its first half as one chunk,
                      then a chunk whose size line is "ffffffffffffffff" holding the rest
    cut               the connection is closed after that many bytes of the body, whatever its
                      "Content-Length" promised
    header_bytes      filler header lines ("X-Filler-<n>: xxx...", some 1 KB each) go out before
                      the answer's own header fields, until they hold that many bytes
    drip_headers      bytes a second: the filler header lines go out at that rate, for ever
                      unless header_bytes ends them
    status_line_bytes the status line is padded to that many bytes (its reason phrase)
    redirect          a URL: the answer redirects there (302 unless its status is another 3xx);
                      "loop": it redirects to the request's own path, so each answer does again

    {"answered": {"method", "path", "status"}}
                      one line per answer sent, after its request's line

With --token-lifetime the console issues tokens itself: "POST /api/v1/machine" registers (201 with
"tokens", whose auth token lives that many seconds and whose refresh token 30 days, and
"this_machine"), and "GET /api/v1/auth/refreshmachine" with a valid refresh token issues new ones
(200). With --revoke each registration and refresh revokes every token issued before it. Every
other request must carry a valid auth token ("Authorization: Bearer ...", issued, not expired and
not revoked), else it is answered 401; a request that does carry one is answered from the script.
"""
import datetime
import gzip
import os
import sys
import threading
import time
import json

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scripted_peer  # noqa: E402

REFRESH_LIFETIME = 30 * 86400
REGISTER_KEY = "POST /api/v1/machine"
REFRESH_KEY = "GET /api/v1/auth/refreshmachine"
PAGE = (b"<!DOCTYPE html><html><head><title>Sign in to the network</title></head>"
        b"<body><form action=\"/login\"><input name=\"user\"><input type=\"submit\"></form></body></html>")

options = {"lifetime": None, "revoke": False}
tokens_lock = threading.Lock()
# token -> (kind, expiry as epoch seconds)
tokens = {}
issued = {"count": 0}
bombs_lock = threading.Lock()
bombs = {}


def gzip_bomb(size):
    """`size` zero bytes as gzip members of 1 MiB each, one after the other (a gzip body may hold
    several), made once and kept."""
    with bombs_lock:
        if size not in bombs:
            whole, rest = divmod(size, 1 << 20)
            member = gzip.compress(bytes(1 << 20), 9)
            bombs[size] = member * whole + (gzip.compress(bytes(rest), 9) if rest or not whole else b"")
        return bombs[size]


def expiration(epoch):
    return datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def issue_tokens():
    """New auth and refresh tokens (the ones before revoked with --revoke), as token objects."""
    now = datetime.datetime.now(datetime.timezone.utc).timestamp()
    with tokens_lock:
        if options["revoke"]:
            tokens.clear()
        issued["count"] += 1
        number = issued["count"]
        auth = "auth-%d" % number
        refresh = "refresh-%d" % number
        tokens[auth] = ("auth", now + options["lifetime"])
        tokens[refresh] = ("refresh", now + REFRESH_LIFETIME)
    return ({"token": auth, "expiration": expiration(now + options["lifetime"])},
            {"token": refresh, "expiration": expiration(now + REFRESH_LIFETIME)})


def valid(headers, kind):
    value = ""
    for name, text in headers.items():
        if name.lower() == "authorization":
            value = text
    if not value.startswith("Bearer "):
        return False
    now = datetime.datetime.now(datetime.timezone.utc).timestamp()
    with tokens_lock:
        entry = tokens.get(value[len("Bearer "):])
    return entry is not None and entry[0] == kind and entry[1] > now


def json_answer(status, body):
    return {"status": status, "body": json.dumps(body, separators=(",", ":")),
            "headers": {"Content-Type": "application/json"}}


def scripted_answer(method, path):
    key = method + " " + path.split("?", 1)[0]
    with scripted_peer.script_lock:
        named = key in scripted_peer.script
        fallback = "*" in scripted_peer.script
    if not named and fallback:
        return scripted_peer.next_answer_for("*")
    return scripted_peer.next_answer(method, path)


class Handler(scripted_peer.Handler):
    def choose_answer(self, headers):
        key = self.command + " " + self.path.split("?", 1)[0]
        if options["lifetime"] is not None:
            if key == REGISTER_KEY:
                auth, refresh = issue_tokens()
                return json_answer(201, {"tokens": {"auth_token": auth, "refresh_token": refresh},
                                         "this_machine": {"id": "machine-1", "machine_object_id": "",
                                                          "requested_group_id": ""}})
            if key == REFRESH_KEY:
                if not valid(headers, "refresh"):
                    return {"status": 401}
                auth, refresh = issue_tokens()
                return json_answer(200, {"auth_token": auth, "refresh_token": refresh})
            if not valid(headers, "auth"):
                return {"status": 401}
        answer = dict(scripted_answer(self.command, self.path))
        extra = dict(answer.get("headers", {}))
        if "redirect" in answer:
            if not 300 <= int(answer.get("status", 200)) <= 399:
                answer["status"] = 302
            extra["Location"] = self.path if answer["redirect"] == "loop" else answer["redirect"]
        if "drip" in answer or answer.get("broken_chunk"):
            extra["Transfer-Encoding"] = "chunked"
        if answer.get("page"):
            extra["Content-Type"] = "text/html"
        elif "gzip_bomb" in answer:
            extra["Content-Encoding"] = "gzip"
        elif "huge" in answer and "drip" not in answer:
            extra["Content-Length"] = str(int(answer["huge"]))
        answer["headers"] = extra
        return answer

    def answered_with(self, answer):
        scripted_peer.emit({"answered": {"method": self.command, "path": self.path,
                                         "status": int(answer.get("status", 200))}})

    def payload(self, answer):
        if answer.get("page"):
            return PAGE
        if "gzip_bomb" in answer:
            return gzip_bomb(int(answer["gzip_bomb"]))
        if "huge" in answer:
            return b""
        return super().payload(answer)

    def body_pieces(self, answer, payload):
        """The body's bytes in pieces; a huge body is made as it goes, never held whole."""
        if "huge" not in answer or answer.get("page"):
            yield payload
            return
        left = int(answer["huge"])
        chunk = b"x" * (64 * 1024)
        while left > 0:
            part = chunk if left >= len(chunk) else chunk[:left]
            yield part
            left -= len(part)

    def write_chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))

    def write_payload(self, answer, payload):
        if "cut" in answer:
            self.wfile.write(payload[:int(answer["cut"])])
            self.drop_connection()
            return
        if answer.get("broken_chunk"):
            half = len(payload) // 2
            self.write_chunk(payload[:half])
            # A size no reader can hold: some take it for the last chunk and stop there.
            self.wfile.write(b"ffffffffffffffff\r\n" + payload[half:] + b"\r\n0\r\n\r\n")
            return
        if "drip" in answer:
            rate = float(answer["drip"])
            step = max(1, int(rate / 10))
            for piece in self.body_pieces(answer, payload):
                for start in range(0, len(piece), step):
                    part = piece[start:start + step]
                    self.write_chunk(part)
                    time.sleep(len(part) / rate)
            self.wfile.write(b"0\r\n\r\n")
            return
        for piece in self.body_pieces(answer, payload):
            self.wfile.write(piece)

    def write_head(self, answer, status, headers):
        filler = answer.get("header_bytes")
        rate = answer.get("drip_headers")
        padded = answer.get("status_line_bytes")
        if filler is None and rate is None and padded is None:
            return super().write_head(answer, status, headers)
        line = b"HTTP/1.1 %d " % status
        reason = b"O" * (int(padded) - len(line) - 2) if padded is not None and int(padded) > len(line) + 4 else b"OK"
        self.send_bytes(line + reason + b"\r\n", None)
        if filler is not None or rate is not None:
            self.send_bytes(filler_lines(None if filler is None else int(filler)), rate)
        self.wfile.write(b"".join(b"%s: %s\r\n" % (n.encode("latin-1"), v.encode("latin-1")) for n, v in headers) + b"\r\n")

    def send_bytes(self, data, rate):
        """Sends the bytes (or the pieces a generator yields) at the rate in bytes a second, or
        at once without one."""
        pieces = [data] if isinstance(data, bytes) else data
        step = max(1, int(float(rate) / 10)) if rate else 64 * 1024
        for piece in pieces:
            for start in range(0, len(piece), step):
                part = piece[start:start + step]
                self.wfile.write(part)
                if rate:
                    time.sleep(len(part) / float(rate))


def filler_lines(total):
    """Whole header lines of some 1 KB each, until they hold `total` bytes (for ever when None)."""
    number = 0
    sent = 0
    while total is None or sent < total:
        number += 1
        line = b"X-Filler-%d: %s\r\n" % (number, b"x" * 1000)
        sent += len(line)
        yield line


def add_arguments(parser):
    parser.add_argument("--token-lifetime", type=float)
    parser.add_argument("--revoke", action="store_true")


def configure(args):
    options["lifetime"] = args.token_lifetime
    options["revoke"] = args.revoke


if __name__ == "__main__":
    scripted_peer.main("console.py", Handler, add_arguments, configure)
