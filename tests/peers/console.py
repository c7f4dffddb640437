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
        return scripted_peer.next_answer("*", "")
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
        if answer.get("page"):
            extra["Content-Type"] = "text/html"
        elif "gzip_bomb" in answer:
            extra["Content-Encoding"] = "gzip"
        elif "huge" in answer:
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

    def write_payload(self, answer, payload):
        if "huge" not in answer or answer.get("page"):
            return super().write_payload(answer, payload)
        left = int(answer["huge"])
        chunk = b"x" * (64 * 1024)
        while left > 0:
            part = chunk if left >= len(chunk) else chunk[:left]
            self.wfile.write(part)
            left -= len(part)


def add_arguments(parser):
    parser.add_argument("--token-lifetime", type=float)
    parser.add_argument("--revoke", action="store_true")


def configure(args):
    options["lifetime"] = args.token_lifetime
    options["revoke"] = args.revoke


if __name__ == "__main__":
    scripted_peer.main("console.py", Handler, add_arguments, configure)
