#!/usr/bin/env python3
"""The test update service: the test console's scripted peer (scripted_peer.py), which also
serves files and misbehaves the ways a download can go wrong.

    update_service.py [--files FOLDER] [--script JSON] [--cert PEM --key PEM]

Besides the keys of scripted_peer.py, an answer may hold:
    file          the name of a file in FOLDER: its bytes are the body
    cut           N: the header announces the whole body, N bytes of it are sent, then the
                  connection is closed
    stall         N: the header announces the whole body, N bytes of it are sent, then nothing
                  more until the client gives up and closes the connection
    flood         N: no length is announced ("unsized"); the file's bytes are sent over and over,
                  N bytes in all unless the client closes the connection first
    drip_every    S: the header announces "length" bytes (no file needed), and one byte is sent
                  every S seconds, never all of them, until the client closes the connection
                  (or the time limit)
Every request is recorded as the console records it.
"""
import os
import select
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scripted_peer  # noqa: E402

files_folder = "."
# A stalled answer waits at most this long for its client to go away.
STALL_LIMIT_SECONDS = 600


class Handler(scripted_peer.Handler):
    def choose_answer(self, headers):
        answer = dict(super().choose_answer(headers))
        if "drip_every" in answer:
            extra = dict(answer.get("headers", {}))
            extra["Content-Length"] = str(int(answer["length"]))
            answer["headers"] = extra
        return answer

    def payload(self, answer):
        if "file" in answer:
            with open(os.path.join(files_folder, os.path.basename(answer["file"])), "rb") as source:
                return source.read()
        return super().payload(answer)

    def write_payload(self, answer, payload):
        if "cut" in answer:
            self.wfile.write(payload[:int(answer["cut"])])
            self.wfile.flush()
            self.drop_connection()
            return
        if "stall" in answer:
            self.wfile.write(payload[:int(answer["stall"])])
            self.wfile.flush()
            # Nothing more is sent; the client's close (or the time limit) ends the wait.
            select.select([self.connection], [], [], STALL_LIMIT_SECONDS)
            self.drop_connection()
            return
        if "drip_every" in answer:
            started = time.monotonic()
            try:
                while time.monotonic() - started < STALL_LIMIT_SECONDS:
                    # A write after the client went away fails, which ends the loop.
                    self.wfile.write(b"\0")
                    self.wfile.flush()
                    time.sleep(float(answer["drip_every"]))
            except (BrokenPipeError, ConnectionResetError, OSError):
                pass
            self.drop_connection()
            return
        if "flood" in answer:
            left = int(answer["flood"])
            chunk = (payload or b"\0") * max(1, 65536 // max(1, len(payload)))
            try:
                while left > 0:
                    part = chunk[:left]
                    self.wfile.write(part)
                    left -= len(part)
            except (BrokenPipeError, ConnectionResetError, OSError):
                pass
            self.drop_connection()
            return
        super().write_payload(answer, payload)


def configure(args):
    global files_folder
    files_folder = args.files


def add_arguments(parser):
    parser.add_argument("--files", default=".")


if __name__ == "__main__":
    scripted_peer.main("update_service.py", Handler, add_arguments, configure)
