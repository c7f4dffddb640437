#!/usr/bin/env python3
"""The demo console: a console that behaves, with the two peers the daemon needs beside it, for
scripts/run and whoever wants to watch the daemon's main job.

    demo_console.py [--push-after SECONDS]

It starts the push channel's peer (socketio/server.js) and the update service (update_service.py)
as its own children and plays the console on 127.0.0.1 with a port of the system's choice:
  - a registration with any account token gets tokens that last 30 days; every other console
    request needs a token it issued (401 otherwise);
  - the first sync carries three jobs (a log-level change, a diagnostics run and an unknown
    command, which fails as it should: no plugin registered it), names the push endpoint and the
    etags of the policy, the schedule and the exclusions; later syncs carry no jobs;
  - the policy, the schedule and the exclusion list are small documents of the demo;
  - results are accepted (200): the jobs' events and the agent-information document that the
    daemon posts after its registration; the diagnostics upload address is a path of its own, and
    the upload is taken (201);
  - SECONDS (3 by default) after the daemon opened the push channel, it pushes a log-level
    command through it.
The update service answers every manifest request with nothing newer.

Output, one short line each, flushed at once, each starting with where it came from ("console",
"push", "update", "demo"):
    console | listening on URL        (and the same for "push" and "update") once all three listen
    console | METHOD PATH -> STATUS  what it was and what was answered
    demo    | seen: ...              each part of the main job: a registration, a job's success at
                                     the console, a pushed command's success
    demo    | the main job was seen  once all three were seen
It ends, with its children, when its standard input closes.
"""
import argparse
import base64
import datetime
import http.server
import json
import os
import secrets
import subprocess
import sys
import threading

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import scripted_peer  # noqa: E402

TOKEN_DAYS = 30
MACHINE_ID = "demo-machine"
PUSH_JOB_ID = "demo-push-level"
UNKNOWN_COMMAND = "command.demo.unknown"

# The jobs of the first sync, in the order the daemon runs them.
JOBS = [
    {"id": "demo-job-level", "command": "command.logging.level.set", "data": "{'value': 'debug'}"},
    {"id": "demo-job-diagnostics", "command": "command.service.diag", "data": ""},
    {"id": "demo-job-unknown", "command": UNKNOWN_COMMAND, "data": "{}"},
]
JOB_IDS = {job["id"] for job in JOBS}

POLICY = {
    "name": "Demo policy",
    "etag": "demo-policy-1",
    "contents": {
        "status": "active",
        "schema_version": "1",
        "policy": {
            "endpoint_interface_options": {"show_tray_icon": True, "allow_run_threat_scan": True},
            "palomir_update_schedule": "FREQ=DAILY;INTERVAL=1",
        },
        "packages": [],
    },
}
SCHEDULE = [
    {
        "id": "demo-schedule-weekly",
        "name": "Weekly diagnostics",
        "etag": "demo-schedule-weekly-1",
        "rrule": "FREQ=WEEKLY;DTSTART=20260104T030000",
        "command": "command.service.diag",
        "command_data": "{}",
    }
]
EXCLUSIONS = [
    {
        "id": "demo-exclusion-1",
        "etag": "demo-exclusion-1",
        "type": 1,
        "enabled": True,
        "value": "/opt/demo/excluded",
        "exclude_from": {"malware_protection": True},
    }
]
NOTHING_NEWER = {"manifest": {"packages": []}}

output_lock = threading.Lock()


def say(source, text):
    with output_lock:
        sys.stdout.write("%-7s | %s\n" % (source, text))
        sys.stdout.flush()


class State:
    """What the console issued and saw; every handler thread shares it."""

    def __init__(self):
        self.lock = threading.Lock()
        self.auth_tokens = set()
        self.refresh_tokens = set()
        self.syncs = 0
        self.uploads = 0
        self.push_url = None
        self.seen = {}

    def issue_tokens(self):
        expiry = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=TOKEN_DAYS)
        expiration = expiry.strftime("%Y-%m-%dT%H:%M:%SZ")
        auth, refresh = secrets.token_hex(16), secrets.token_hex(16)
        with self.lock:
            self.auth_tokens.add(auth)
            self.refresh_tokens.add(refresh)
        tokens = {"auth_token": {"token": auth, "expiration": expiration},
                  "refresh_token": {"token": refresh, "expiration": expiration}}
        return tokens, expiry.strftime("%Y-%m-%d")

    def holds(self, kind, header):
        if not header or not header.startswith("Bearer "):
            return False
        with self.lock:
            return header[len("Bearer "):] in (self.auth_tokens if kind == "auth" else self.refresh_tokens)

    def next_sync(self):
        with self.lock:
            self.syncs += 1
            return self.syncs

    def next_upload(self):
        with self.lock:
            self.uploads += 1
            return self.uploads

    def see(self, part, detail=""):
        """Notes one part of the main job; says so once, and once more when all three are seen."""
        with self.lock:
            if part in self.seen:
                return
            self.seen[part] = True
            complete = len(self.seen) == 3
        say("demo", "seen: " + part + detail)
        if complete:
            say("demo", "the main job was seen: a registration, a job's success and a pushed command's success")


state = State()


def event_of(result):
    """The event name and error of a WENDRAKE_EVENT result, from its "data" text."""
    try:
        data = json.loads(result.get("data") or "{}")
    except ValueError:
        return None, None
    if not isinstance(data, dict):
        return None, None
    return data.get("event_name"), data.get("error_message")


class Handler(scripted_peer.Handler):
    def serve(self):
        body = self.read_body()
        path = self.path.split("?", 1)[0]
        route = ROUTES.get((self.command, path))
        if route is None and self.command == "PUT" and path.startswith("/demo-storage/"):
            route = Handler.upload
        if route is None:
            self.answer(404, None, "not a request of the demo console")
            return
        if route not in (Handler.register, Handler.refresh, Handler.upload) and not state.holds(
                "auth", self.headers.get("Authorization")):
            self.answer(401, None, "no token this console issued")
            return
        route(self, body)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = serve

    def answer(self, status, document, note):
        payload = b"" if document is None else json.dumps(document).encode("utf-8")
        say("console", "%s %s -> %d  %s" % (self.command, self.path, status, note))
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(payload)
            self.wfile.flush()
        except OSError:
            self.close_connection = True

    def register(self, body):
        try:
            request = json.loads(body or b"{}")
        except ValueError:
            request = None
        if not isinstance(request, dict) or not request.get("account_token"):
            self.answer(403, {"error": "no account token"}, "no account token: not registered")
            return
        tokens, until = state.issue_tokens()
        self.answer(201, {"tokens": tokens, "this_machine": {"id": MACHINE_ID}},
                    "registered \"%s\" as %s, tokens until %s" % (request.get("name", ""), MACHINE_ID, until))
        state.see("a registration")

    def refresh(self, body):
        if not state.holds("refresh", self.headers.get("Authorization")):
            self.answer(401, None, "no refresh token this console issued")
            return
        tokens, until = state.issue_tokens()
        self.answer(200, {"tokens": tokens}, "new tokens until %s" % until)

    def unregister(self, body):
        self.answer(200, {}, "unregistered")

    def sync(self, body):
        first = state.next_sync() == 1
        answer = {
            "polling_interval_seconds": 300,
            "group_id": "demo-group",
            "account_id": "demo-account",
            "policy_id": "demo-policy",
            "policy_etag": POLICY["etag"],
            "schedule_etag": "demo-schedule-1",
            "exclusions_etag": "demo-exclusions-1",
            "schedules": [{"etag": item["etag"]} for item in SCHEDULE],
        }
        if state.push_url:
            answer["wendrake_endpoint"] = state.push_url
        if first:
            answer["jobs"] = JOBS
        note = "jobs: " + ", ".join(job["command"] for job in JOBS) if first else "no jobs"
        self.answer(200, answer, note + ("; push channel " + state.push_url if state.push_url else ""))

    def policy(self, body):
        self.answer(200, POLICY, "policy \"%s\"" % POLICY["name"])

    def schedule(self, body):
        self.answer(200, SCHEDULE, "%d scheduled task" % len(SCHEDULE))

    def exclusions(self, body):
        self.answer(200, EXCLUSIONS, "%d exclusion" % len(EXCLUSIONS))

    def diagnostics_url(self, body):
        url = "http://127.0.0.1:%d/demo-storage/diagnostics-%d.zip" % (self.server.server_address[1], state.next_upload())
        self.answer(200, {"url": url}, "upload to " + url)

    def upload(self, body):
        kind = "a zip" if body.startswith(b"PK\x03\x04") else "not a zip"
        self.answer(201, None, "diagnostics package taken: %d bytes, %s" % (len(body), kind))

    def results(self, body):
        try:
            result = json.loads(body or b"{}")
        except ValueError:
            result = None
        if not isinstance(result, dict):
            self.answer(400, None, "not a result")
            return
        kind = result.get("type", "")
        job = result.get("job_id") or result.get("schedule_id") or ""
        note = kind
        if kind == "WENDRAKE_EVENT":
            event, error = event_of(result)
            note = str(event)
            if job:
                note += " (job %s)" % job
            if error:
                note += ": " + error
            if event == "event.command.failure" and job == "demo-job-unknown":
                note += " [asked for: no plugin runs %s]" % UNKNOWN_COMMAND
        self.answer(200, {}, note)
        if kind == "WENDRAKE_EVENT" and event_of(result)[0] == "event.command.success":
            if job in JOB_IDS:
                state.see("a job's success", " (%s)" % job)
            elif job == PUSH_JOB_ID:
                state.see("a pushed command's success", " (%s)" % job)


ROUTES = {
    ("POST", "/api/v1/machine"): Handler.register,
    ("DELETE", "/api/v1/machine"): Handler.unregister,
    ("GET", "/api/v1/auth/refreshmachine"): Handler.refresh,
    ("GET", "/api/v1/machine/sync"): Handler.sync,
    ("GET", "/api/v1/machine/policy"): Handler.policy,
    ("GET", "/api/v1/machine/schedule"): Handler.schedule,
    ("GET", "/api/v1/machine/exclusions"): Handler.exclusions,
    ("GET", "/api/v1/machine/diagnostics_url"): Handler.diagnostics_url,
    ("POST", "/api/v1/machine/results"): Handler.results,
}


def start_peer(command):
    """A peer with its standard input and output on pipes; its first line is "port N"."""
    peer = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    first = peer.stdout.readline().strip()
    if not first.startswith("port "):
        raise SystemExit("demo_console.py: %s did not start" % command[1])
    return peer, int(first.split()[1])


def follow_push_peer(peer, push_after):
    """Reports the push peer's connections and pushes the command once the daemon is connected."""
    pushed = threading.Event()

    def push():
        payload = {"command": "command.logging.level.set", "data": {"value": "info"}, "uuid": PUSH_JOB_ID}
        peer.stdin.write(json.dumps({"emit": "command.logging.level.set", "args": [json.dumps(payload)]}) + "\n")
        peer.stdin.flush()
        say("push", "pushed command.logging.level.set (job %s)" % PUSH_JOB_ID)

    for line in peer.stdout:
        try:
            event = json.loads(line)
        except ValueError:
            continue
        name = event.get("event")
        if name == "connection":
            headers = event.get("headers", {})
            say("push", "the daemon connected (machine %s)" % headers.get("qv_orv_machine", "?"))
            if not pushed.is_set():
                pushed.set()
                threading.Timer(push_after, push).start()
        elif name == "disconnect":
            say("push", "the daemon disconnected: %s" % event.get("reason"))
        elif name == "refused":
            say("push", "refused a connection: %s" % event.get("code"))


def follow_update_service(peer):
    for line in peer.stdout:
        try:
            request = json.loads(line)
        except ValueError:
            continue
        if "method" not in request:
            continue
        try:
            body = json.loads(base64.b64decode(request.get("body", "")) or b"{}")
            packages = ", ".join("%s %s" % (p.get("name"), p.get("semver")) for p in body.get("installed_packages", []))
        except (ValueError, AttributeError, TypeError):
            packages = ""
        say("update", "%s %s -> 200  nothing newer%s" % (request["method"], request["path"],
                                                        " than " + packages if packages else ""))


def main():
    parser = argparse.ArgumentParser(prog="demo_console.py")
    parser.add_argument("--push-after", type=float, default=3.0)
    args = parser.parse_args()

    push_peer, push_port = start_peer(["node", os.path.join(here, "socketio", "server.js")])
    update_peer, update_port = start_peer([sys.executable, os.path.join(here, "update_service.py"),
                                           "--script", json.dumps({"POST /api/v1/updates/manifest": [
                                               {"status": 200, "body": json.dumps(NOTHING_NEWER)}]})])
    state.push_url = "http://127.0.0.1:%d/" % push_port
    server = scripted_peer.Server(("127.0.0.1", 0), Handler)
    say("console", "listening on http://127.0.0.1:%d/" % server.server_address[1])
    say("push", "listening on " + state.push_url)
    say("update", "listening on http://127.0.0.1:%d" % update_port)
    threading.Thread(target=follow_push_peer, args=(push_peer, args.push_after), daemon=True).start()
    threading.Thread(target=follow_update_service, args=(update_peer,), daemon=True).start()

    def end_with_input():
        for _ in sys.stdin:
            pass
        # The peers end when their standard input closes.
        for peer in (push_peer, update_peer):
            try:
                peer.stdin.close()
            except OSError:
                pass
        os._exit(0)

    threading.Thread(target=end_with_input, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
